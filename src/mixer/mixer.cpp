#include "mixer/mixer.h"

#include <algorithm>
#include <cmath>

namespace velmor {

bool isSupportedCaptureRate(double rate) {
  return std::isfinite(rate) && rate >= kMinCaptureRate && rate <= kMaxCaptureRate;
}

std::int64_t frameSamplesFor(double rate) {
  return isSupportedCaptureRate(rate) ? static_cast<std::int64_t>(rate / 100) : 0;
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  float sum = 0;
  for (float s : samples) sum += s * s;  // single precision, first to last
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

namespace {

void appendSample(float t, std::string& out) {
  // NaN fails t < 1 and so becomes full scale, like every sum of 1 or more.
  const float v = t < 1.0f ? std::max(t, -1.0f) * 32767.0f : 32767.0f;
  const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
  out.push_back(static_cast<char>(sample & 0xff));
  out.push_back(static_cast<char>(sample >> 8));
}

}  // namespace

void mixFrame(std::span<const float> mic, std::span<const float> system, float micGain, std::string& out) {
  for (std::size_t j = 0; j < mic.size(); ++j) appendSample(micGain * mic[j] + system[j], out);
}

void interleaveFrame(std::span<const float> mic, std::span<const float> system, std::string& out) {
  for (std::size_t j = 0; j < mic.size(); ++j) {
    appendSample(mic[j], out);
    appendSample(system[j], out);
  }
}

Mixer::Mixer(double rate, bool hasMic, bool hasSystem, platform::OutputHandle& stdoutHandle, ControlChannel& control,
             int channels)
    : rate_(rate),
      frameSamples_(frameSamplesFor(rate)),
      hasMic_(hasMic),
      hasSystem_(hasSystem),
      channels_(channels == 2 ? 2 : 1),
      silence_(static_cast<std::size_t>(frameSamples_), 0.0f),
      stdoutHandle_(stdoutHandle),
      control_(control) {
  frameBytes_.reserve(frameBytes());
}

void Mixer::setEchoCanceller(std::unique_ptr<EchoCanceller> canceller) {
  std::lock_guard guard(lock_);
  canceller_ = std::move(canceller);
  cancelled_.assign(static_cast<std::size_t>(frameSamples_), 0.0f);
  micMissed_ = systemMissed_ = true;  // aligned when both first deliver
}

void Mixer::pushMic(std::span<const float> block) { push(micBuffer_, block); }
void Mixer::pushSystem(std::span<const float> block) { push(systemBuffer_, block); }

void Mixer::push(platform::SampleQueue& queue, std::span<const float> block) {
  if (block.empty()) return;
  {
    std::lock_guard guard(lock_);
    queue.append(block);
  }
  drain();
}

std::size_t Mixer::queuedMic() {
  std::lock_guard guard(lock_);
  return micBuffer_.size();
}

std::size_t Mixer::queuedSystem() {
  std::lock_guard guard(lock_);
  return systemBuffer_.size();
}

void Mixer::realign(bool& takeMic, bool& takeSystem) {
  const auto n = static_cast<std::size_t>(frameSamples_);
  if (takeMic && takeSystem && (micMissed_ || systemMissed_)) {
    // In whole frames: what the other source holds beyond what the returning one brought.
    const std::size_t mic = micBuffer_.size() / n, system = systemBuffer_.size() / n;
    if (micMissed_ && system > mic) withoutMic_ = system - mic;
    if (systemMissed_ && mic > system) withoutSystem_ = mic - system;
    micMissed_ = systemMissed_ = false;
  }
  if (withoutMic_ > 0 && takeSystem) {
    takeMic = false;
    --withoutMic_;
  } else if (withoutSystem_ > 0 && takeMic) {
    takeSystem = false;
    --withoutSystem_;
  } else {
    // A frame the overflow rule sends without a source.
    micMissed_ = micMissed_ || !takeMic;
    systemMissed_ = systemMissed_ || !takeSystem;
  }
}

void Mixer::drain() {
  // A rate the mixer cannot frame never gets here: capture mode refuses it at start-up.
  if (frameSamples_ <= 0) return;
  const auto n = static_cast<std::size_t>(frameSamples_);
  std::lock_guard guard(lock_);
  for (;;) {
    const bool micReady = !hasMic_ || micBuffer_.size() >= n;
    const bool systemReady = !hasSystem_ || systemBuffer_.size() >= n;
    const bool overflowing = micBuffer_.size() > 20 * n || systemBuffer_.size() > 20 * n;
    if (!(micReady && systemReady) && !overflowing) break;

    bool takeMic = hasMic_ && micBuffer_.size() >= n;
    bool takeSystem = hasSystem_ && systemBuffer_.size() >= n;
    if (canceller_) realign(takeMic, takeSystem);
    std::span<const float> m = takeMic ? micBuffer_.front(n) : std::span<const float>(silence_);
    const std::span<const float> s = takeSystem ? systemBuffer_.front(n) : std::span<const float>(silence_);
    if (canceller_) {
      // Every frame goes through the canceller, whichever part is missing, so that its idea
      // of time stays the mixer's; a missing microphone part stays silent all the same.
      std::copy(m.begin(), m.end(), cancelled_.begin());
      if (canceller_->process(s, cancelled_) && takeMic) m = cancelled_;
    }

    micLevel_ = rms(m);
    systemLevel_ = rms(s);
    frameBytes_.clear();
    if (channels_ == 2) {
      interleaveFrame(m, s, frameBytes_);
    } else {
      const float gain = systemLevel_ > 0.01f ? 0.5f : 1.0f;
      mixFrame(m, s, gain, frameBytes_);
    }
    // Consumed only after mixing: the spans point into the queues.
    if (takeMic) micBuffer_.consume(n);
    if (takeSystem) systemBuffer_.consume(n);

    stdoutHandle_.write(frameBytes_);
    ++tick_;
    if (tick_ % 10 == 0) {
      control_.control(ControlEvent{
          {"type", "level"}, {"mic", static_cast<double>(micLevel_)}, {"system", static_cast<double>(systemLevel_)}});
    }
  }
}

}  // namespace velmor
