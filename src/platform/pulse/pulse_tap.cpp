#include "platform/pulse/pulse_tap.h"

#include <map>
#include <optional>
#include <vector>

#include "platform/pulse/pulse_desktop_recording.h"
#include "platform/pulse/pulse_sinks.h"
#include "platform/shared/delivery_gate.h"
#include "platform/shared/sample_backlog.h"

namespace velmor::platform::pulse {
namespace {

PlatformError noSuch(const std::string& what) { return PlatformError{"pulse", PA_ERR_NOENTITY, "no such " + what}; }

}  // namespace

// Everything below is guarded by the connection's lock: the calls take it, and the
// server's callbacks run with it held.
class TapCore final : public ConnectionListener, public std::enable_shared_from_this<TapCore> {
 public:
  explicit TapCore(std::shared_ptr<Connection> shared) : connection(std::move(shared)) {}
  ~TapCore() override {
    Connection::Lock lock(*connection);
    for (auto& [id, proc] : procs) {
      if (proc->recording) proc->recording->stop(lock);
      proc->recording.reset();
    }
    procs.clear();
  }

  struct Tap {
    std::string uuid;
    std::optional<pa_sample_spec> sampleSpec;  // read by tapFormat
  };
  struct Aggregate {
    AudioObjectId tap = 0;
  };
  struct Proc {
    AudioObjectId device = 0;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const IOBlock> block;
    std::shared_ptr<const Task> overrun;  // told when the reader fell behind and audio was dropped
    std::shared_ptr<DeliveryGate> gate = std::make_shared<DeliveryGate>();
    std::unique_ptr<DesktopRecording> recording;
  };
  struct Listener {
    std::shared_ptr<SerialQueue> queue;
    Task task;
  };

  void sourceRemoved(std::uint32_t) override {}
  void playbackChanged() override {
    for (auto& [id, proc] : procs) {
      if (proc->recording) proc->recording->playbackChanged();
    }
  }
  // The server this connection reached is gone: the output the taps are bound to changes.
  void connectionLost(int) override {
    for (auto& [id, proc] : procs) {
      if (proc->recording) proc->recording->connectionLost();
    }
    for (const auto& listener : listeners) listener.queue->async(listener.task);
  }

  // The server as this connection reaches it (connecting if need be): its object id.
  Result<AudioObjectId> desktopOutput(Connection::Lock& lock) {
    if (!connection->ensureConnected(lock)) return serverError(connection->lastErrorCode(lock));
    return static_cast<AudioObjectId>(connection->connectionsMade(lock));
  }

  const std::shared_ptr<Connection> connection;
  std::map<AudioObjectId, Tap> taps;
  std::map<AudioObjectId, Aggregate> aggregates;
  std::map<IOProcId, std::shared_ptr<Proc>> procs;
  std::vector<Listener> listeners;
  AudioObjectId nextObject = 1;
  IOProcId nextProc = 1;
};

PulseSystemAudio::PulseSystemAudio(std::shared_ptr<Connection> connection)
    : core_(std::make_shared<TapCore>(connection)) {
  connection->addListener(core_);
}

PulseSystemAudio::~PulseSystemAudio() = default;

Result<AudioObjectId> PulseSystemAudio::createProcessTap(const TapDescription& description) {
  Connection::Lock lock(*core_->connection);
  if (!core_->connection->ensureConnected(lock)) return serverError(core_->connection->lastErrorCode(lock));
  const AudioObjectId id = core_->nextObject++;
  core_->taps.emplace(id, TapCore::Tap{description.uuid, std::nullopt});
  return id;
}

Result<StreamDescription> PulseSystemAudio::tapFormat(AudioObjectId id) {
  Connection::Lock lock(*core_->connection);
  const auto it = core_->taps.find(id);
  if (it == core_->taps.end()) return noSuch("tap");
  // The rate and channels of the default sink's monitor; with no output at all, the server's
  // default format. Always float: the sinks' sound is mixed in it.
  auto sink = readDefaultSink(*core_->connection, lock);
  if (!sink.ok()) return sink.error();
  pa_sample_spec sampleSpec{};
  if (sink.value() && !sink.value()->monitorSource.empty()) {
    auto monitor = readSourceSampleSpec(*core_->connection, lock, sink.value()->monitorSource);
    if (!monitor.ok()) return monitor.error();
    sampleSpec = monitor.value();
  } else {
    auto server = readServerSampleSpec(*core_->connection, lock);
    if (!server.ok()) return server.error();
    sampleSpec = server.value();
  }
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  if (!pa_sample_spec_valid(&sampleSpec)) return serverError(PA_ERR_INVALID);
  it->second.sampleSpec = sampleSpec;
  return describeSampleSpec(sampleSpec);
}

Status PulseSystemAudio::destroyProcessTap(AudioObjectId id) {
  Connection::Lock lock(*core_->connection);
  if (!core_->taps.erase(id)) return noSuch("tap");
  return {};
}

// The server has one output as far as the tap goes, the desktop's: both the device the user
// hears and the one system sounds play on.
Result<AudioObjectId> PulseSystemAudio::defaultOutputDevice() {
  Connection::Lock lock(*core_->connection);
  return core_->desktopOutput(lock);
}

Result<AudioObjectId> PulseSystemAudio::defaultSystemOutputDevice() { return defaultOutputDevice(); }

Result<std::string> PulseSystemAudio::outputDeviceUID(AudioObjectId device) {
  Connection::Lock lock(*core_->connection);
  auto current = core_->desktopOutput(lock);
  if (!current.ok()) return current.error();
  if (device == 0 || device != current.value()) return noSuch("output");
  auto name = readServerName(*core_->connection, lock);
  if (!name.ok()) return name.error();
  return name.value() + " #" + std::to_string(device);
}

Result<AudioObjectId> PulseSystemAudio::createAggregateDevice(const AggregateDeviceDescription& description) {
  AudioObjectId tap = 0;
  {
    Connection::Lock lock(*core_->connection);
    for (const auto& [id, candidate] : core_->taps) {
      if (!description.taps.empty() && candidate.uuid == description.taps.front().uid) tap = id;
    }
  }
  if (tap == 0) return noSuch("tap");
  // Only on the output it was described on: the server as it is now.
  Result<AudioObjectId> current = defaultOutputDevice();
  if (!current.ok()) return current.error();
  auto uid = outputDeviceUID(current.value());
  if (!uid.ok() || uid.value() != description.mainSubDevice) return noSuch("output");
  Connection::Lock lock(*core_->connection);
  const AudioObjectId id = core_->nextObject++;
  core_->aggregates.emplace(id, TapCore::Aggregate{tap});
  return id;
}

Status PulseSystemAudio::destroyAggregateDevice(AudioObjectId device) {
  Connection::Lock lock(*core_->connection);
  if (!core_->aggregates.erase(device)) return noSuch("device");
  return {};
}

Result<IOProcId> PulseSystemAudio::createIOProc(AudioObjectId device, std::shared_ptr<SerialQueue> queue,
                                                IOBlock block) {
  Connection::Lock lock(*core_->connection);
  if (!core_->aggregates.count(device)) return noSuch("device");
  auto proc = std::make_shared<TapCore::Proc>();
  proc->device = device;
  proc->queue = std::move(queue);
  proc->block = std::make_shared<const IOBlock>(std::move(block));
  const IOProcId id = core_->nextProc++;
  core_->procs.emplace(id, std::move(proc));
  return id;
}

Status PulseSystemAudio::setIOProcOverrunListener(IOProcId id, Task listener) {
  Connection::Lock lock(*core_->connection);
  const auto it = core_->procs.find(id);
  if (it == core_->procs.end()) return noSuch("reader");
  it->second->overrun = std::make_shared<const Task>(std::move(listener));
  return {};
}

Status PulseSystemAudio::destroyIOProc(AudioObjectId, IOProcId id) {
  std::shared_ptr<TapCore::Proc> proc;
  {
    Connection::Lock lock(*core_->connection);
    const auto it = core_->procs.find(id);
    if (it == core_->procs.end()) return noSuch("reader");
    proc = std::move(it->second);
    core_->procs.erase(it);
  }
  proc->gate->closeAndWait();
  Connection::Lock lock(*core_->connection);
  if (proc->recording) proc->recording->stop(lock);
  proc->recording.reset();
  return {};
}

Status PulseSystemAudio::startDevice(AudioObjectId device, IOProcId id) {
  Connection::Lock lock(*core_->connection);
  const auto procIt = core_->procs.find(id);
  const auto deviceIt = core_->aggregates.find(device);
  if (procIt == core_->procs.end() || procIt->second->device != device || deviceIt == core_->aggregates.end()) {
    return noSuch("reader");
  }
  const auto tapIt = core_->taps.find(deviceIt->second.tap);
  if (tapIt == core_->taps.end() || !tapIt->second.sampleSpec) return noSuch("tap");
  TapCore::Proc& proc = *procIt->second;
  if (proc.recording) return {};

  const pa_sample_spec sampleSpec = *tapIt->second.sampleSpec;
  const std::uint32_t channels = sampleSpec.channels;
  const StreamDescription format = describeSampleSpec(sampleSpec);
  // Each cycle of the mix is one IO cycle, handed to the reader on its queue through a
  // backlog that holds at most 2 s when the reader falls behind (the oldest audio goes
  // first). The delivery holds the reader, never the queue it runs on.
  const std::uint64_t generation = proc.gate->open();
  auto backlog = std::make_shared<SampleBacklog>(format, SampleBacklog::capacityFor(format, kBacklogSeconds), proc.gate,
                                                 generation);
  auto consume = std::make_shared<const SampleBacklog::Consumer>(
      [block = proc.block, channels](std::vector<std::vector<std::byte>>&& planes, std::size_t) {
        const InputBuffer buffer{channels, std::span<const std::byte>(planes.front())};
        (*block)(InputBufferList(&buffer, 1));
      });
  auto onCycle = [queue = proc.queue, backlog, consume, channels, overrun = proc.overrun, gate = proc.gate,
                  generation](std::span<const float> samples) {
    const std::byte* planes[] = {reinterpret_cast<const std::byte*>(samples.data())};
    if (backlog->push(planes, samples.size() / channels, *queue, consume) && overrun && *overrun) {
      queue->async([overrun, gate, generation] { gate->deliver(generation, [&] { (*overrun)(); }); });
    }
  };
  auto recording = std::make_unique<DesktopRecording>(*core_->connection, sampleSpec, std::move(onCycle));
  const int error = recording->start(lock);
  if (error != PA_OK) {
    proc.gate->close();
    return serverError(error);
  }
  proc.recording = std::move(recording);
  return {};
}

Status PulseSystemAudio::stopDevice(AudioObjectId, IOProcId id) {
  std::shared_ptr<TapCore::Proc> proc;
  {
    Connection::Lock lock(*core_->connection);
    const auto it = core_->procs.find(id);
    if (it == core_->procs.end()) return noSuch("reader");
    proc = it->second;
  }
  // Outside the server's lock: a cycle under way may be waiting on the mixer.
  proc->gate->closeAndWait();
  Connection::Lock lock(*core_->connection);
  if (proc->recording) proc->recording->stop(lock);
  proc->recording.reset();
  return {};
}

Status PulseSystemAudio::addDefaultDeviceListener(DefaultDeviceProperty, std::shared_ptr<SerialQueue> queue,
                                                  Task listener) {
  Connection::Lock lock(*core_->connection);
  core_->listeners.push_back(TapCore::Listener{std::move(queue), std::move(listener)});
  return {};
}

}  // namespace velmor::platform::pulse
