#pragma once
// The mixer: queues each source's mono float samples, cuts 10 ms frames, mixes them,
// writes each frame to standard output as 16-bit little-endian PCM and reports levels.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "echo/echo_canceller.h"
#include "events/control_channel.h"
#include "platform/process_io.h"
#include "platform/sample_queue.h"

namespace velmor {

// Rates the mixer accepts: at least one sample a frame, and frames of a sane size.
inline constexpr double kMinCaptureRate = 100;
inline constexpr double kMaxCaptureRate = 768000;
bool isSupportedCaptureRate(double rate);

// Samples in a 10 ms frame at the rate, truncated; 0 for an unsupported rate.
std::int64_t frameSamplesFor(double rate);

// Mixes one frame: the microphone gain rule, clipping, truncation, little-endian bytes.
// Appends 2 × mic.size() bytes to `out`; `mic` and `system` have the same length.
void mixFrame(std::span<const float> mic, std::span<const float> system, float micGain, std::string& out);
// Two channels, nothing summed: left the microphone, right system audio, sample by sample,
// each clipped and truncated as a mixed sample is. Appends 4 × mic.size() bytes to `out`.
void interleaveFrame(std::span<const float> mic, std::span<const float> system, std::string& out);
float rms(std::span<const float> samples);

class Mixer {
 public:
  // `channels`: 1, the mix; 2, the microphone left and system audio right.
  Mixer(double rate, bool hasMic, bool hasSystem, platform::OutputHandle& stdoutHandle, ControlChannel& control,
        int channels = 1);

  // From now on the microphone's part of each frame loses the echo of the system part
  // before anything else is done with it. Set before the sources start.
  // The canceller needs the two parts of a frame to be what both sources heard at about the
  // same time, and an echo never ahead of its sound. So with it, the sources are aligned when
  // both first deliver, and again when one comes back after frames went out without it (it
  // stalled, restarted, started late): what the other source holds beyond what the returning
  // one brought goes out first, with the returning source's part silent, as during its
  // absence. (Left queued, that surplus would stay for good: system audio up to 20 frames
  // behind the microphone, the echo that much ahead of its sound.)
  void setEchoCanceller(std::unique_ptr<EchoCanceller> canceller);

  void pushMic(std::span<const float> block);
  void pushSystem(std::span<const float> block);

  double rate() const { return rate_; }
  std::int64_t frameSamples() const { return frameSamples_; }
  int channels() const { return channels_; }
  // The bytes of one write to standard output.
  std::size_t frameBytes() const { return static_cast<std::size_t>(2 * channels_ * frameSamples_); }
  bool hasMic() const { return hasMic_; }
  bool hasSystem() const { return hasSystem_; }

  // Samples queued and not yet mixed, for tests and diagnostics.
  std::size_t queuedMic();
  std::size_t queuedSystem();

 private:
  void push(platform::SampleQueue& queue, std::span<const float> block);
  void drain();
  // With a canceller: which parts the next frame takes, once the sources are realigned.
  void realign(bool& takeMic, bool& takeSystem);

  const double rate_;
  const std::int64_t frameSamples_;
  std::mutex lock_;
  platform::SampleQueue micBuffer_;
  platform::SampleQueue systemBuffer_;
  float micLevel_ = 0;
  float systemLevel_ = 0;
  std::int64_t tick_ = 0;
  const bool hasMic_;
  const bool hasSystem_;
  const int channels_;
  std::unique_ptr<EchoCanceller> canceller_;
  // Alignment (with a canceller): a source not yet heard from, or that frames went out
  // without since, and how many more frames go out without it before it is back.
  bool micMissed_ = false, systemMissed_ = false;
  std::size_t withoutMic_ = 0, withoutSystem_ = 0;
  std::vector<float> cancelled_;  // the microphone's part with the echo taken out
  std::vector<float> silence_;
  std::string frameBytes_;
  platform::OutputHandle& stdoutHandle_;
  ControlChannel& control_;
};

}  // namespace velmor
