#include "echo/echo_alignment.h"

#include <algorithm>
#include <cmath>

namespace velmor {
namespace {

constexpr std::size_t kLevelFrames = AlignedEchoCanceller::kWindowFrames + AlignedEchoCanceller::kMaxShiftFrames;

float level(std::span<const float> frame) {
  float sum = 0;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / static_cast<float>(std::max<std::size_t>(frame.size(), 1)));
}

}  // namespace

AlignedEchoCanceller::AlignedEchoCanceller(std::unique_ptr<EchoCanceller> inner, std::size_t frameSamples)
    : inner_(std::move(inner)),
      frame_(frameSamples),
      history_((kMaxShiftFrames + 1) * frameSamples, 0.0f),
      farLevel_(kLevelFrames, 0.0f),
      nearLevel_(kLevelFrames, 0.0f) {}

bool AlignedEchoCanceller::process(std::span<const float> far, std::span<float> near) {
  if (far.size() != frame_ || near.size() != frame_) return false;
  newest_ = (newest_ + 1) % (kMaxShiftFrames + 1);
  std::copy(far.begin(), far.end(), history_.begin() + static_cast<std::ptrdiff_t>(newest_ * frame_));
  farLevel_[frames_ % kLevelFrames] = level(far);
  nearLevel_[frames_ % kLevelFrames] = level(near);
  ++frames_;
  if (frames_ >= kLevelFrames && frames_ % kEstimateEvery == 0) estimate();
  const std::size_t slot = (newest_ + kMaxShiftFrames + 1 - shift_) % (kMaxShiftFrames + 1);
  return inner_->process(std::span<const float>(history_.data() + slot * frame_, frame_), near);
}

// The delay at which the far end's loudness best explains the microphone's over the last
// window, when it explains it well; the shift changes only when that delay lies outside
// what the canceller reaches from the present shift.
void AlignedEchoCanceller::estimate() {
  const std::size_t last = frames_ - 1;  // the newest frame's number
  auto farAt = [&](std::size_t frame) { return static_cast<double>(farLevel_[frame % kLevelFrames]); };
  auto nearAt = [&](std::size_t frame) { return static_cast<double>(nearLevel_[frame % kLevelFrames]); };
  double bestCorrelation = 0;
  std::size_t bestLag = 0;
  for (std::size_t lag = 0; lag < kMaxShiftFrames; ++lag) {
    double sf = 0, sn = 0, sff = 0, snn = 0, sfn = 0;
    for (std::size_t i = 0; i < kWindowFrames; ++i) {
      const std::size_t frame = last - i;
      const double f = farAt(frame - lag), n = nearAt(frame);
      sf += f, sn += n, sff += f * f, snn += n * n, sfn += f * n;
    }
    const double count = kWindowFrames;
    const double covariance = sfn - sf * sn / count;
    const double varianceFar = sff - sf * sf / count, varianceNear = snn - sn * sn / count;
    if (varianceFar <= 1e-9 || varianceNear <= 1e-12) continue;  // nothing plays, or nothing is heard
    const double correlation = covariance / std::sqrt(varianceFar * varianceNear);
    if (correlation > bestCorrelation) bestCorrelation = correlation, bestLag = lag;
  }
  if (bestCorrelation < 0.5) return;  // no echo to speak of, or the user talks over it
  if (bestLag >= shift_ && bestLag <= shift_ + kReachFrames) return;
  shift_ = bestLag > kMarginFrames ? bestLag - kMarginFrames : 0;
}

}  // namespace velmor
