/*
 * Feeds the mixer silence during a system-audio gap: begin starts a timer on the filler's own
 * queue whose firings push the silence the clock says is due, and audioArrives pushes the rest and
 * ends the gap. Both run under mutex_ and share filled_, so the silence totals the gap's length.
 */
#include "screencapture/gap_filler.h"

#include <algorithm>
#include <cmath>

namespace velmor {

GapFiller::GapFiller(platform::Dispatch& dispatch, Mixer& mixer, double rate)
    : dispatch_(dispatch), mixer_(mixer), rate_(rate), queue_(dispatch.makeSerialQueue("velmor.audio.system.gap")) {}

GapFiller::~GapFiller() {
  {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
  }
  // A firing already under way finishes before the filler goes.
  if (!queue_->isCurrent()) queue_->sync([] {});
}

void GapFiller::begin() {
  std::lock_guard lock(mutex_);
  // A second begin during a gap keeps the first start time, so no span is counted twice.
  if (filling_.load()) return;
  from_ = dispatch_.clock().uptimeNanos();
  filled_ = 0;
  filling_.store(true);
  timer_ = std::make_unique<platform::RepeatingTimer>(*queue_, dispatch_.clock(), kGapFillPeriod, [this] { fill(); });
}

void GapFiller::audioArrives(std::size_t samples) {
  if (!filling_.load()) return;
  std::lock_guard lock(mutex_);
  if (!filling_.load()) return;
  // The buffer holds the gap's last moments: what is due before it is the gap less its length.
  push(due(dispatch_.clock().uptimeNanos()) - static_cast<std::int64_t>(samples));
  filling_.store(false);
  if (timer_) timer_->cancel();
}

void GapFiller::fill() {
  std::lock_guard lock(mutex_);
  if (!filling_.load()) return;
  push(due(dispatch_.clock().uptimeNanos()));
}

std::int64_t GapFiller::due(std::int64_t now) const {
  // At 48000 Hz, 25 ms since from_ gives a total of 1200; with 960 filled, 240 are due.
  const auto total = static_cast<std::int64_t>(std::floor(static_cast<double>(now - from_) * rate_ / 1e9));
  return total - filled_;
}

void GapFiller::push(std::int64_t samples) {
  // Zero or less happens when the arriving buffer is longer than the silence due; nothing is
  // pushed.
  if (samples <= 0) return;
  silence_.assign(static_cast<std::size_t>(samples), 0.0f);
  filled_ += samples;
  mixer_.pushSystem(silence_);
}

}  // namespace velmor
