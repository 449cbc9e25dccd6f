#pragma once
// Silence for the mixer at the capture rate while no screen-capture stream delivers system
// audio: before the first stream's first buffer, and from a stop to the next stream's first
// buffer. Without it the mixer holds the microphone back until it leads by 20 frames, and
// that lead is never taken back: the microphone would stay 0.2 s late for good. The silence
// is counted against the clock from the gap's start, so that its total is the gap's length
// whatever the timer's rhythm, and the first buffer after the gap is counted in too.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mixer/mixer.h"
#include "platform/dispatch.h"

namespace velmor {

// How often the silence goes out during a gap.
inline constexpr platform::Duration kGapFillPeriod = platform::seconds(0.02);

class GapFiller {
 public:
  GapFiller(platform::Dispatch& dispatch, Mixer& mixer, double rate);
  ~GapFiller();
  GapFiller(const GapFiller&) = delete;
  GapFiller& operator=(const GapFiller&) = delete;

  // A gap begins now, unless one is under way already.
  void begin();
  // `samples` of audio are about to go to the mixer: the silence due for the gap before them
  // goes first, and the gap ends. Cheap when there is no gap.
  void audioArrives(std::size_t samples);

 private:
  void fill();
  std::int64_t due(std::int64_t now) const;  // with mutex_ held
  void push(std::int64_t samples);           // with mutex_ held

  platform::Dispatch& dispatch_;
  Mixer& mixer_;
  const double rate_;
  std::shared_ptr<platform::SerialQueue> queue_;
  std::atomic<bool> filling_{false};
  std::mutex mutex_;         // held across each push of silence, so that audio never overtakes it
  std::int64_t from_ = 0;    // uptime when the gap began
  std::int64_t filled_ = 0;  // samples of silence pushed since
  std::unique_ptr<platform::RepeatingTimer> timer_;
  std::vector<float> silence_;
};

}  // namespace velmor
