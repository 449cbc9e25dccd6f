/*
 * Simulates the system-audio hardware (process taps, aggregate devices and IO procs on them) and
 * screen-capture streams, driven by timers on the world's queue. One mutex_ guards the scripted
 * state, counters and object tables shared by Hardware, Screen and each Stream. Waiting on a
 * DeliveryGate happens only after that lock is released, since a tap delivery takes it. Each start
 * opens a gate and gets a run number, and ticks carrying an older number end their chain. Audio is
 * rendered from a script in buffer-sized cycles; failures are scripted per step with a count, or
 * by call number.
 */
#include "platform/sim/sim_system_audio.h"

#include <algorithm>

#include "platform/shared/delivery_gate.h"

namespace velmor::platform::sim {
namespace {

constexpr const char* kScreenDomain = "sim.screencapture";

// `frames` frames of the script from frame `start`, laid out as `format` says; silence
// once the script has ended (the device keeps running).
std::shared_ptr<PcmBuffer> render(const SimAudio& audio, const StreamDescription& format, std::int64_t start) {
  // Rendering goes through renderAudio with a throwaway device that carries only the script. If
  // that yields nothing, an empty script is rendered instead. Null comes back only when that also
  // fails, when the format has no PCM equivalent, or when the copy fails; callers then skip the
  // cycle.
  SimDevice script;
  script.audio = audio.segments;
  auto rendered = renderAudio(script, format, start, audio.bufferFrames);
  if (!rendered) {
    script.audio.clear();
    rendered = renderAudio(script, format, start, audio.bufferFrames);
  }
  const auto pcmFormat = AudioFormat::fromStreamDescription(format);
  if (!rendered || !pcmFormat) return nullptr;
  const auto frames = static_cast<std::uint32_t>(rendered->numSamples());
  std::shared_ptr<PcmBuffer> buffer = PcmBuffer::make(*pcmFormat, frames);
  if (!buffer) return nullptr;
  buffer->setFrameLength(frames);
  if (!rendered->copyPcmData(0, frames, *buffer).ok()) return nullptr;
  return buffer;
}

Duration periodOf(std::uint32_t frames, double rate, double speed) {
  // Seconds per cycle, shortened by the speed: 512 frames at 48000 Hz take about 10.7 ms at speed
  // 1 and about 5.3 ms at speed 2.
  return seconds(static_cast<double>(frames) / rate / speed);
}

}  // namespace

// ---- the tap side ----

struct SimSystemAudio::Proc {
  // The aggregate the proc was made on; startDevice refuses any other id.
  AudioObjectId device = 0;
  std::shared_ptr<SerialQueue> queue;
  IOBlock block;
  // Each proc has its own gate, so stopping one waits only for its own deliveries.
  std::shared_ptr<DeliveryGate> gate = std::make_shared<DeliveryGate>();
  bool running = false;
  // The run number from the gate's latest open(); a tick carrying another number stops.
  std::uint64_t run = 0;
  // The frame position in the tap script; it also advances while tap IO is stopped.
  std::int64_t nextFrame = 0;
};

struct SimSystemAudio::Listener {
  DefaultDeviceProperty property;
  std::shared_ptr<SerialQueue> queue;
  Task task;
};

class SimSystemAudio::Hardware final : public SystemAudioHardware {
 public:
  explicit Hardware(SimSystemAudio& owner) : owner_(owner) {}

  bool tapsAvailable() override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.tapsAvailable_;
  }

  Result<AudioObjectId> createProcessTap(const TapDescription& description) override {
    std::lock_guard lock(owner_.mutex_);
    // The description is recorded before any scripted failure, so every attempt is visible, failed
    // or not.
    owner_.tapDescriptions_.push_back(description);
    if (const auto status = owner_.takeFailure(TapStep::createTap)) {
      // Status 0 is a failure that still reports success, with object 0.
      if (*status == 0) return AudioObjectId{0};
      return stepError(*status);
    }
    // Taps and aggregates draw from one counter, so their ids do not collide.
    const AudioObjectId id = owner_.nextObject_++;
    owner_.taps_.insert(id);
    ++owner_.counts_.tapsCreated;
    return id;
  }

  Result<StreamDescription> tapFormat(AudioObjectId tap) override {
    std::lock_guard lock(owner_.mutex_);
    // An unknown tap is refused before the scripted failure is consulted, so it does not use up
    // the failure's count.
    if (!owner_.taps_.count(tap)) return PlatformError{"sim.hal", kHwBadObject, "no such tap"};
    if (const auto status = owner_.takeFailure(TapStep::tapFormat)) {
      if (*status == 0) return StreamDescription{};  // read, but no format can be made from it
      return stepError(*status);
    }
    return owner_.tapFormat_;
  }

  Status destroyProcessTap(AudioObjectId tap) override {
    std::lock_guard lock(owner_.mutex_);
    // erase finds nothing for an unknown or already destroyed tap, which becomes an error.
    if (!owner_.taps_.erase(tap)) return PlatformError{"sim.hal", kHwBadObject, "no such tap"};
    return {};
  }

  Result<AudioObjectId> defaultOutputDevice() override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.defaultOutput_)
      return PlatformError{"sim.hal", kHwUnknownProperty, "the default output cannot be read"};
    return *owner_.defaultOutput_;
  }

  Result<AudioObjectId> defaultSystemOutputDevice() override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.defaultSystemOutput_) {
      return PlatformError{"sim.hal", kHwUnknownProperty, "the default system output cannot be read"};
    }
    return *owner_.defaultSystemOutput_;
  }

  Result<std::string> outputDeviceUID(AudioObjectId device) override {
    std::lock_guard lock(owner_.mutex_);
    const auto it = owner_.outputs_.find(device);
    if (it == owner_.outputs_.end()) return PlatformError{"sim.hal", kHwBadObject, "no such device"};
    // An output added with no uid answers with an empty string rather than an error.
    return it->second.value_or("");
  }

  Result<AudioObjectId> createAggregateDevice(const AggregateDeviceDescription& description) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.aggregateDescriptions_.push_back(description);
    if (const auto status = owner_.takeFailure(TapStep::aggregate)) {
      if (*status == 0) return AudioObjectId{0};
      return stepError(*status);
    }
    const AudioObjectId id = owner_.nextObject_++;
    owner_.aggregates_.insert(id);
    return id;
  }

  Status destroyAggregateDevice(AudioObjectId device) override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.aggregates_.erase(device)) return PlatformError{"sim.hal", kHwBadObject, "no such device"};
    return {};
  }

  Result<IOProcId> createIOProc(AudioObjectId device, std::shared_ptr<SerialQueue> queue, IOBlock block) override {
    std::lock_guard lock(owner_.mutex_);
    // IO procs are made only on aggregates; a tap id is refused.
    if (!owner_.aggregates_.count(device)) return PlatformError{"sim.hal", kHwBadObject, "no such device"};
    if (const auto status = owner_.takeFailure(TapStep::ioProc)) {
      if (*status == 0) return IOProcId{0};
      return stepError(*status);
    }
    auto proc = std::make_shared<Proc>();
    proc->device = device;
    proc->queue = std::move(queue);
    proc->block = std::move(block);
    // Proc ids come from their own counter, separate from object ids.
    const IOProcId id = owner_.nextProc_++;
    owner_.procs_.emplace(id, std::move(proc));
    return id;
  }

  Status setIOProcOverrunListener(IOProcId proc, Task) override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.procs_.count(proc)) return PlatformError{"sim.hal", kHwBadObject, "no such reader"};
    return {};  // the simulated reader is never behind: nothing is dropped
  }

  Status destroyIOProc(AudioObjectId, IOProcId proc) override {
    std::shared_ptr<Proc> gone;
    {
      std::lock_guard lock(owner_.mutex_);
      const auto it = owner_.procs_.find(proc);
      if (it == owner_.procs_.end()) return PlatformError{"sim.hal", kHwBadObject, "no such proc"};
      gone = std::move(it->second);
      owner_.procs_.erase(it);
    }
    // The proc leaves the table under the lock, but its gate is closed and waited on only after
    // the lock is released. A delivery in flight takes mutex_ to count itself, so waiting while
    // holding it would never end.
    gone->gate->closeAndWait();
    return {};
  }

  Status startDevice(AudioObjectId device, IOProcId id) override {
    std::uint64_t run = 0;
    Duration period{};
    {
      std::lock_guard lock(owner_.mutex_);
      const auto it = owner_.procs_.find(id);
      // The proc must exist and belong to this device.
      if (it == owner_.procs_.end() || it->second->device != device) {
        return PlatformError{"sim.hal", kHwBadObject, "no such proc"};
      }
      // The scripted failure is taken before the running check, so a start of a proc that already
      // runs also uses it up. Here status 0 is still an error.
      if (const auto status = owner_.takeFailure(TapStep::start)) return stepError(*status);
      Proc& proc = *it->second;
      // A second start of a running proc succeeds without starting a second tick chain.
      if (proc.running) return {};
      proc.running = true;
      // A new run number makes any tick left from an earlier run end on arrival.
      proc.run = proc.gate->open();
      // The first start of any proc fixes the time from which played() reconstructs the script;
      // later starts keep it.
      if (!owner_.playingSince_) owner_.playingSince_ = owner_.dispatch_.clock().uptimeNanos();
      run = proc.run;
      const StreamDescription format = owner_.tapAudio_.format.value_or(owner_.tapFormat_);
      // The tap script's own format is used if it has one, else the tap format; with the defaults
      // that is 512 frames at 48000 Hz.
      period = periodOf(owner_.tapAudio_.bufferFrames, format.sampleRate, owner_.speed_);
    }
    owner_.scheduleTapTick(period, id, run);
    return {};
  }

  Status stopDevice(AudioObjectId, IOProcId id) override {
    std::shared_ptr<Proc> proc;
    {
      std::lock_guard lock(owner_.mutex_);
      const auto it = owner_.procs_.find(id);
      if (it == owner_.procs_.end()) return PlatformError{"sim.hal", kHwBadObject, "no such proc"};
      proc = it->second;
      // The proc stays in the table, so a later startDevice can run it again under a new run
      // number.
      proc->running = false;
    }
    // As in destroyIOProc, the wait happens without mutex_ held.
    proc->gate->closeAndWait();
    return {};
  }

  Status addDefaultDeviceListener(DefaultDeviceProperty property, std::shared_ptr<SerialQueue> queue,
                                  Task listener) override {
    std::lock_guard lock(owner_.mutex_);
    // Listeners are kept for the object's life; each change posts the task to that listener's own
    // queue.
    owner_.listeners_.push_back(Listener{property, std::move(queue), std::move(listener)});
    return {};
  }

 private:
  SimSystemAudio& owner_;
};

// With mutex_ held: the status of this call's scripted failure, if it fails.
std::optional<std::int64_t> SimSystemAudio::takeFailure(TapStep step) {
  const auto it = failures_.find(step);
  // A count at or below zero means there is no failure left. With count 2, the first two calls of
  // the step fail and the third runs normally.
  if (it == failures_.end() || it->second.count <= 0) return std::nullopt;
  --it->second.count;
  return it->second.status;
}

PlatformError SimSystemAudio::stepError(std::int64_t status) {
  return PlatformError{"sim.hal", status, "the simulated call failed"};
}

// One IO cycle of one running proc, then the next one scheduled.
void SimSystemAudio::tickTap(IOProcId id, std::uint64_t run) {
  std::shared_ptr<Proc> proc;
  std::shared_ptr<PcmBuffer> buffer;
  Duration period{};
  {
    std::lock_guard lock(mutex_);
    const auto it = procs_.find(id);
    // The chain ends here when the proc is gone, stopped, or restarted under another run.
    if (it == procs_.end() || !it->second->running || it->second->run != run) return;
    proc = it->second;
    const StreamDescription format = tapAudio_.format.value_or(tapFormat_);
    period = periodOf(tapAudio_.bufferFrames, format.sampleRate, speed_);
    if (!tapIOStopped_) {
      buffer = render(tapAudio_, format, proc->nextFrame);
      // Only a rendered cycle moves the position; a cycle that did not render is tried again at
      // the same frame on the next tick.
      if (buffer) proc->nextFrame += buffer->frameLength();
    } else {
      // The sound plays on while the tap hears none of it.
      proc->nextFrame += tapAudio_.bufferFrames;
    }
  }
  if (buffer) {
    // The task holds the gate, the reader and the audio: never the queue it runs on.
    proc->queue->async([owner = weak_from_this(), gate = proc->gate, block = proc->block, buffer, run] {
      gate->deliver(run, [&] {
        std::vector<InputBuffer> list;
        // Interleaved audio is one buffer holding every channel; otherwise each buffer holds one
        // channel.
        const std::uint32_t channels = buffer->format().interleaved() ? buffer->format().channelCount() : 1;
        for (std::size_t i = 0; i < buffer->bufferCount(); ++i) {
          list.push_back(InputBuffer{channels, buffer->buffer(i)});
        }
        // The cycle is counted only while SimSystemAudio still exists, and under mutex_, which is
        // why stop and destroy wait without holding that lock.
        if (auto self = owner.lock()) {
          std::lock_guard lock(self->mutex_);
          ++self->counts_.cyclesDelivered;
        }
        block(list);
      });
    });
  }
  // The tick is rescheduled on every cycle, delivered or not, until the check above ends the
  // chain.
  scheduleTapTick(period, id, run);
}

std::vector<double> SimSystemAudio::played(std::int64_t fromNanos, double rate, std::size_t count) {
  std::vector<AudioSegment> script;
  std::optional<std::int64_t> since;
  {
    std::lock_guard lock(mutex_);
    script = tapAudio_.segments;
    since = playingSince_;
  }
  std::vector<double> values(count, 0.0);
  // Before any proc has started, nothing has played, so every value is zero.
  if (!since) return values;
  // Sample i lies at start + i / rate seconds into the script. With fromNanos half a second after
  // the first start and a rate of 48000, sample 0 falls at 0.5 s and sample 48000 at 1.5 s.
  const double start = static_cast<double>(fromNanos - *since) / 1e9;
  for (std::size_t i = 0; i < count; ++i) values[i] = scriptSample(script, start + static_cast<double>(i) / rate);
  return values;
}

// The first cycle comes one buffer's time after the start, as from a device.
void SimSystemAudio::scheduleTapTick(Duration delay, IOProcId id, std::uint64_t run) {
  // The timer holds only a weak reference, so a tick that arrives after SimSystemAudio is gone
  // does nothing.
  worldQueue_.after(delay, [weak = weak_from_this(), id, run] {
    if (auto self = weak.lock()) self->tickTap(id, run);
  });
}

// ---- the screen-capture side ----

class SimSystemAudio::Stream final : public ScreenStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(SimSystemAudio& owner, ContentFilter filter, StreamConfiguration configuration,
         std::weak_ptr<StreamDelegate> delegate)
      : owner_(owner), filter_(std::move(filter)), configuration_(configuration), delegate_(std::move(delegate)) {}

  ~Stream() override {
    // A queue must not go in one of its own tasks: let another thread drop it.
    std::lock_guard lock(mutex_);
    for (auto& output : outputs_) {
      // The lambda owns the moved queue, so the queue is released on the thread that runs the
      // task.
      if (output.queue && output.queue->isCurrent()) owner_.dispatch_.runTask([queue = std::move(output.queue)] {});
    }
  }

  Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                         std::shared_ptr<SerialQueue> queue) override {
    {
      std::lock_guard lock(owner_.mutex_);
      // The counter is shared by every stream and counts each call, refused or not, so a refusal
      // set of {2} refuses the second addStreamOutput made anywhere.
      if (owner_.outputRefusals_.count(++owner_.outputCalls_)) {
        return PlatformError{kScreenDomain, -3802, "the stream took no audio output"};
      }
    }
    std::lock_guard lock(mutex_);
    outputs_.push_back(Output{std::move(output), type, std::move(queue)});
    return {};
  }

  void startCapture(Completion completion) override {
    bool fails = false;
    {
      std::lock_guard lock(owner_.mutex_);
      // Start calls are counted across all streams in the same way.
      fails = owner_.startFailures_.count(++owner_.counts_.startCalls) > 0;
    }
    // The failure is reported through the completion at once, and the stream stays stopped.
    if (fails) return completion(PlatformError{kScreenDomain, -3805, "the stream did not start"});
    std::uint64_t run = 0;
    {
      std::lock_guard lock(mutex_);
      // Only a stream that was not running opens the gate and starts a tick chain; a repeated
      // start just completes.
      if (!running_) {
        running_ = true;
        run = gate_->open();
      }
    }
    if (run != 0) scheduleTick(run);
    completion(Status{});
  }

  void stopCapture(Completion completion) override {
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.counts_.stopCalls;
    }
    halt();
    completion(Status{});
  }

  // Stops delivery; once it returns, no buffer reaches an output.
  void halt() {
    // The wait holds no lock, and running() still reports true until it ends.
    gate_->closeAndWait();
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  void stopWithError(const PlatformError& error) {
    // Only a running stream stops here. The delegate is told after halt, so no buffer reaches an
    // output after the error.
    if (!running()) return;
    halt();
    if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, error);
  }

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }

 private:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    StreamOutputType type;
    std::shared_ptr<SerialQueue> queue;
  };

  StreamDescription format() {
    // Float samples, one buffer a channel, at the configured rate: unless the script says otherwise.
    std::lock_guard lock(owner_.mutex_);
    return owner_.streamAudio_.format.value_or(
        StreamDescription{static_cast<double>(configuration_.sampleRate), SampleType::floatingPoint, 32,
                          static_cast<std::uint32_t>(configuration_.channelCount), false});
  }

  void scheduleTick(std::uint64_t run) {
    const StreamDescription described = format();
    Duration period{};
    {
      std::lock_guard lock(owner_.mutex_);
      // With the default of 1024 frames at 48000 Hz, a cycle lasts about 21.3 ms at speed 1.
      period = periodOf(owner_.streamAudio_.bufferFrames, described.sampleRate, owner_.speed_);
    }
    owner_.worldQueue_.after(period, [weak = weak_from_this(), run] {
      if (auto self = weak.lock()) self->tick(run);
    });
  }

  void tick(std::uint64_t run) {
    // A tick whose run is no longer the gate's current one ends its chain here.
    if (gate_->current() != run) return;
    const StreamDescription described = format();
    SimAudio audio;
    {
      std::lock_guard lock(owner_.mutex_);
      // The script is copied under the lock and rendered outside it.
      audio = owner_.streamAudio_;
    }
    if (auto pcm = render(audio, described, nextFrame_)) {
      nextFrame_ += pcm->frameLength();
      // Bytes are copied out of the PcmBuffer into one MemorySampleBuffer that every output of
      // this cycle shares.
      std::vector<std::vector<std::byte>> data;
      for (std::size_t i = 0; i < pcm->bufferCount(); ++i) {
        const auto bytes = pcm->buffer(i);
        data.emplace_back(bytes.begin(), bytes.end());
      }
      auto buffer = std::make_shared<MemorySampleBuffer>(described, pcm->frameLength(), std::move(data));
      std::vector<Output> outputs;
      {
        std::lock_guard lock(mutex_);
        // Outputs are copied so that no lock is held while tasks are posted.
        outputs = outputs_;
      }
      for (const auto& output : outputs) {
        if (!output.queue) continue;
        // Each output gets the cycle on its own queue. The cycle reaches the receiver only if both
        // the stream and the receiver still exist by then.
        output.queue->async(
            [gate = gate_, weak = weak_from_this(), receiver = output.output, type = output.type, buffer, run] {
              gate->deliver(run, [&] {
                auto self = weak.lock();
                auto target = receiver.lock();
                if (self && target) target->didOutputSampleBuffer(*self, *buffer, type);
              });
            });
      }
    }
    // The tick is rescheduled even when rendering gave nothing.
    scheduleTick(run);
  }

  SimSystemAudio& owner_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();
  std::mutex mutex_;
  std::vector<Output> outputs_;
  bool running_ = false;
  std::int64_t nextFrame_ = 0;  // on the world's queue only
};

class SimSystemAudio::Screen final : public ScreenCapture {
 public:
  explicit Screen(SimSystemAudio& owner) : owner_(owner) {}

  void getShareableContent(bool, bool, std::function<void(Result<ShareableContent>)> completion) override {
    std::optional<Result<ShareableContent>> answer;
    {
      std::lock_guard lock(owner_.mutex_);
      // Queries are numbered from 1 over the run. A number in the failure set gets an error; any
      // other gets a snapshot of the scripted displays and applications.
      if (owner_.contentFailures_.count(++owner_.counts_.contentQueries)) {
        answer.emplace(PlatformError{kScreenDomain, -3801, "the shareable content could not be read"});
      } else {
        answer.emplace(ShareableContent{owner_.displays_, owner_.applications_});
      }
    }
    // The completion runs at once, after the lock is released.
    completion(std::move(*answer));
  }

  std::shared_ptr<ScreenStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                           std::weak_ptr<StreamDelegate> delegate) override {
    auto stream = std::make_shared<Stream>(owner_, filter, configuration, std::move(delegate));
    std::lock_guard lock(owner_.mutex_);
    ++owner_.counts_.streamsMade;
    // Only the latest filter and configuration are kept.
    owner_.lastFilter_ = filter;
    owner_.lastConfiguration_ = configuration;
    // Expired streams are pruned each time a stream is made, so the list holds no streams long
    // gone.
    std::erase_if(owner_.streams_, [](const auto& weak) { return weak.expired(); });
    owner_.streams_.push_back(stream);
    return stream;
  }

 private:
  SimSystemAudio& owner_;
};

// ---- the whole ----

SimSystemAudio::SimSystemAudio(Dispatch& dispatch, SerialQueue& worldQueue)
    : dispatch_(dispatch),
      worldQueue_(worldQueue),
      tapFormat_{48000, SampleType::floatingPoint, 32, 2, false},
      hardware_(std::make_unique<Hardware>(*this)),
      screen_(std::make_unique<Screen>(*this)) {
  // Tap cycles default to 512 frames and stream cycles to 1024, until setTapAudio or
  // setStreamAudio replaces the script.
  tapAudio_.bufferFrames = 512;
  streamAudio_.bufferFrames = 1024;
}

SimSystemAudio::~SimSystemAudio() = default;

SystemAudioHardware& SimSystemAudio::hardware() { return *hardware_; }
ScreenCapture& SimSystemAudio::screenCapture() { return *screen_; }

void SimSystemAudio::setTapsAvailable(bool available) {
  std::lock_guard lock(mutex_);
  tapsAvailable_ = available;
}

void SimSystemAudio::addOutputDevice(AudioObjectId id, std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  // Adding an id again replaces its uid.
  outputs_[id] = std::move(uid);
}

void SimSystemAudio::setDefaultOutput(std::optional<AudioObjectId> id) {
  {
    std::lock_guard lock(mutex_);
    // Setting the same value again notifies no one.
    if (defaultOutput_ == id) return;
    defaultOutput_ = id;
  }
  // Listeners are told after the lock is released.
  notify(DefaultDeviceProperty::output);
}

void SimSystemAudio::setDefaultSystemOutput(std::optional<AudioObjectId> id) {
  {
    std::lock_guard lock(mutex_);
    if (defaultSystemOutput_ == id) return;
    defaultSystemOutput_ = id;
  }
  notify(DefaultDeviceProperty::systemOutput);
}

void SimSystemAudio::notify(DefaultDeviceProperty property) {
  std::vector<Listener> told;
  {
    std::lock_guard lock(mutex_);
    // Matching listeners are copied under the lock, and their tasks are posted outside it, each to
    // its own queue.
    for (const auto& listener : listeners_) {
      if (listener.property == property) told.push_back(listener);
    }
  }
  for (auto& listener : told) listener.queue->async(listener.task);
}

void SimSystemAudio::failStep(TapStep step, StepFailure failure) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier failure for the step, whether used up or not.
  failures_[step] = failure;
}

void SimSystemAudio::setTapFormat(StreamDescription format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

void SimSystemAudio::setTapAudio(SimAudio audio) {
  std::lock_guard lock(mutex_);
  // Zero frames per cycle is raised to 1.
  if (audio.bufferFrames == 0) audio.bufferFrames = 1;
  tapAudio_ = std::move(audio);
}

void SimSystemAudio::setTapIOStopped(bool stopped) {
  std::lock_guard lock(mutex_);
  tapIOStopped_ = stopped;
}

void SimSystemAudio::setAudioSpeed(double speed) {
  std::lock_guard lock(mutex_);
  // A zero or negative speed falls back to 1, since periodOf divides by it.
  speed_ = speed > 0 ? speed : 1;
}

void SimSystemAudio::setDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void SimSystemAudio::setApplications(std::vector<RunningApplication> applications) {
  std::lock_guard lock(mutex_);
  applications_ = std::move(applications);
}

void SimSystemAudio::failContentQueries(std::set<int> calls) {
  std::lock_guard lock(mutex_);
  // Each of these sets replaces the previous one whole.
  contentFailures_ = std::move(calls);
}

void SimSystemAudio::refuseOutputs(std::set<int> calls) {
  std::lock_guard lock(mutex_);
  outputRefusals_ = std::move(calls);
}

void SimSystemAudio::failStarts(std::set<int> calls) {
  std::lock_guard lock(mutex_);
  startFailures_ = std::move(calls);
}

void SimSystemAudio::setStreamAudio(SimAudio audio) {
  std::lock_guard lock(mutex_);
  if (audio.bufferFrames == 0) audio.bufferFrames = 1;
  streamAudio_ = std::move(audio);
}

std::vector<std::shared_ptr<SimSystemAudio::Stream>> SimSystemAudio::liveStreams() {
  std::vector<std::shared_ptr<Stream>> live;
  std::lock_guard lock(mutex_);
  for (const auto& weak : streams_) {
    // Streams already destroyed are skipped. The returned owners keep the rest alive while callers
    // use them without mutex_.
    if (auto stream = weak.lock()) live.push_back(std::move(stream));
  }
  return live;
}

void SimSystemAudio::stopStreams(PlatformError error) {
  // Each stream's stopWithError halts it and tells its delegate; streams that are not running are
  // left alone.
  for (const auto& stream : liveStreams()) stream->stopWithError(error);
}

SimSystemAudio::Counts SimSystemAudio::counts() {
  int running = 0;
  // Stream states are read before mutex_ is taken, since liveStreams takes that lock itself.
  for (const auto& stream : liveStreams()) running += stream->running() ? 1 : 0;
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  // The live figures come from the tables at this moment; the other fields are counters kept since
  // construction.
  counts.tapsAlive = static_cast<int>(taps_.size());
  counts.aggregatesAlive = static_cast<int>(aggregates_.size());
  counts.procsAlive = static_cast<int>(procs_.size());
  counts.devicesRunning = static_cast<int>(
      std::count_if(procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
  counts.streamsRunning = running;
  return counts;
}

std::vector<TapDescription> SimSystemAudio::tapDescriptions() {
  std::lock_guard lock(mutex_);
  return tapDescriptions_;
}

std::vector<AggregateDeviceDescription> SimSystemAudio::aggregateDescriptions() {
  std::lock_guard lock(mutex_);
  return aggregateDescriptions_;
}

std::optional<ContentFilter> SimSystemAudio::lastFilter() {
  std::lock_guard lock(mutex_);
  return lastFilter_;
}

std::optional<StreamConfiguration> SimSystemAudio::lastConfiguration() {
  std::lock_guard lock(mutex_);
  return lastConfiguration_;
}

}  // namespace velmor::platform::sim
