#pragma once
// Keeps what plays and its echo within the canceller's reach. The canceller's filter spans
// about 120 ms after the reference; an echo that comes later than that (an output with a
// long latency, or a microphone left behind by a source the mixer had to cut and that then
// resumed 20 frames behind it) it never finds. This finds the delay coarsely, frame by
// frame, from how the loudness of each stream moves, and hands the canceller the reference
// that much later, so that the canceller only has the fine delay to find.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "echo/echo_canceller.h"

namespace velmor {

class AlignedEchoCanceller final : public EchoCanceller {
 public:
  static constexpr std::size_t kMaxShiftFrames = 100;  // 1 s
  static constexpr std::size_t kWindowFrames = 200;    // the last 2 s are compared
  static constexpr std::size_t kEstimateEvery = 50;    // every 0.5 s
  static constexpr std::size_t kReachFrames = 12;      // what the canceller finds by itself
  static constexpr std::size_t kMarginFrames = 2;      // left for it below the found delay

  AlignedEchoCanceller(std::unique_ptr<EchoCanceller> inner, std::size_t frameSamples);

  bool process(std::span<const float> far, std::span<float> near) override;

  // Frames by which the reference is held back now.
  std::size_t shift() const { return shift_; }

 private:
  void estimate();

  std::unique_ptr<EchoCanceller> inner_;
  const std::size_t frame_;
  std::vector<float> history_;               // the last kMaxShiftFrames + 1 reference frames, a ring
  std::size_t newest_ = 0;                   // the ring's slot of the newest frame
  std::vector<float> farLevel_, nearLevel_;  // per frame, rings of kWindowFrames + kMaxShiftFrames
  std::size_t frames_ = 0;
  std::size_t shift_ = 0;
  std::optional<std::size_t> candidate_;  // the delay the last window found, to be confirmed
};

}  // namespace velmor
