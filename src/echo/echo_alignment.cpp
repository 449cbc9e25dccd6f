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
  std::vector<double> correlations(kMaxShiftFrames, 0.0);
  double bestCorrelation = 0;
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
    correlations[lag] = covariance / std::sqrt(varianceFar * varianceNear);
    bestCorrelation = std::max(bestCorrelation, correlations[lag]);
  }
  if (bestCorrelation < 0.5) {  // no echo to speak of, or the user talks over it
    candidate_.reset();
    return;
  }
  // Speech comes in syllables and words at a fairly steady pace, so its loudness matches
  // itself again a word later: of the delays that explain the echo about as well as the
  // best, the shortest is the echo's.
  std::size_t lag = 0;
  while (correlations[lag] < bestCorrelation - 0.1) ++lag;
  // One window's word counts only when the next agrees with it.
  const bool confirmed = candidate_ && (lag + 2 >= *candidate_ && lag <= *candidate_ + 2);
  candidate_ = lag;
  if (!confirmed) return;
  if (lag >= shift_ && lag <= shift_ + kReachFrames) return;
  shift_ = lag > kMarginFrames ? lag - kMarginFrames : 0;
}

}  // namespace velmor
