#include "platform/shared/paced_mix.h"

#include <algorithm>
#include <cmath>

namespace velmor::platform {
namespace {

// A fill never goes out as one cycle longer than this: a clock that jumped (a machine that
// slept) costs several cycles, not one huge one.
constexpr double kLongestFillSeconds = 0.5;

std::int64_t framesOf(double seconds, double rate) { return static_cast<std::int64_t>(std::llround(seconds * rate)); }

}  // namespace

PacedMix::PacedMix(std::uint32_t channels, double rate, Timing timing, std::int64_t now, Emit emit)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      rate_(rate),
      timing_(timing),
      prefillFrames_(framesOf(timing.prefillSeconds, rate)),
      maxQueuedFrames_(std::max(framesOf(timing.maxQueuedSeconds, rate), framesOf(timing.prefillSeconds, rate))),
      toleranceFrames_(framesOf(timing.toleranceSeconds, rate)),
      emit_(std::move(emit)) {
  setAnchor(now);
  lastLeadTime_ = now;
}

std::int64_t PacedMix::framesIn(std::int64_t nanos) const {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(nanos) * rate_ / 1e9));
}

void PacedMix::setAnchor(std::int64_t now) {
  anchorTime_ = now;
  anchorEmitted_ = emitted_;
}

void PacedMix::addSource(Key key) { sources_.try_emplace(key); }

void PacedMix::removeSource(Key key) {
  sources_.erase(key);
  // The clock goes on from the lead's last delivery: the next tick fills what is missing.
  if (lead_ == key) lead_.reset();
}

void PacedMix::setLead(std::optional<Key> key, std::int64_t now) {
  if (key && !sources_.count(*key)) key.reset();
  if (key == lead_) return;
  if (lead_) {
    if (auto it = sources_.find(*lead_); it != sources_.end()) it->second.playing = false;
  }
  lead_ = key;
  // The new lead gets the stall's time to deliver before the clock fills in for it.
  setAnchor(now);
  lastLeadTime_ = now;
  leadFresh_ = false;
  graceGiven_ = false;
  if (!key) return;
  // Audio it holds already (it was mixed in as another recording) goes out with its next
  // delivery, as much as a prefill of it, the newest: a lead adds no latency of its own. A
  // lead that holds nothing begins with that delivery.
  Source& lead = sources_.at(*key);
  const auto queued = static_cast<std::int64_t>(lead.queue.size() / channels_);
  const std::int64_t kept = std::min(queued, prefillFrames_);
  lead.queue.consume(static_cast<std::size_t>(queued - kept) * channels_);
  anchorEmitted_ += kept;
  leadFresh_ = kept == 0;
}

void PacedMix::push(Key key, std::span<const float> samples, std::int64_t now) {
  const auto it = sources_.find(key);
  if (it == sources_.end()) return;
  const std::size_t whole = samples.size() - samples.size() % channels_;
  if (whole == 0) return;
  Source& source = it->second;
  source.queue.append(samples.first(whole));
  if (lead_ == key) {
    emitLead(now);
    return;
  }
  // One that runs ahead (a burst, or a faster clock) goes back to a prefill, its newest: what
  // it holds is latency.
  const auto queued = static_cast<std::int64_t>(source.queue.size() / channels_);
  if (queued > maxQueuedFrames_) source.queue.consume(static_cast<std::size_t>(queued - prefillFrames_) * channels_);
}

void PacedMix::emitLead(std::int64_t now) {
  Source& lead = sources_.at(*lead_);
  auto frames = static_cast<std::int64_t>(lead.queue.size() / channels_);
  const std::int64_t clock = anchorEmitted_ + framesIn(now - anchorTime_);
  // A lead's first delivery holds only its last moments: the time since it became the lead
  // that its audio does not cover is silence, so that the stream keeps to the clock from the
  // start (a stream that began late would hold the microphone back for good).
  const bool fresh = leadFresh_;
  if (leadFresh_) {
    leadFresh_ = false;
    const std::int64_t gap = clock - emitted_ - frames;
    if (gap > 0) emitCycle(gap, nullptr);
  }
  // What the lead brings beyond the clock's time after a fill, or in a first burst of stale
  // audio, is let go, its oldest first, so that the stream never runs ahead of the clock.
  // Otherwise all of it goes out: a lead that keeps up brings fragments in bursts now and then
  // (two of 21 ms read at once), and its own pace is the stream's.
  const std::int64_t excess = fresh || filled_ ? std::min(frames, emitted_ + frames - (clock + toleranceFrames_)) : 0;
  filled_ = false;
  if (excess > 0) {
    lead.queue.consume(static_cast<std::size_t>(excess) * channels_);
    frames -= excess;
  }
  if (frames > 0) {
    emitCycle(frames, lead.queue.data());
    lead.queue.consume(static_cast<std::size_t>(frames) * channels_);
  }
  setAnchor(now);
  lastLeadTime_ = now;
  graceGiven_ = false;
}

std::int64_t PacedMix::tick(std::int64_t now) {
  if (lead_ && now - lastLeadTime_ < timing_.stallNanos) return lastLeadTime_ + timing_.stallNanos;
  if (lead_ && !graceGiven_) {
    graceGiven_ = true;
    return now + timing_.graceNanos;
  }
  const std::int64_t longest = std::max<std::int64_t>(framesOf(kLongestFillSeconds, rate_), 1);
  for (std::int64_t due = anchorEmitted_ + framesIn(now - anchorTime_) - emitted_; due > 0; due -= longest) {
    emitCycle(std::min(due, longest), nullptr);
    filled_ = true;
  }
  return now + timing_.fillPeriodNanos;
}

void PacedMix::emitCycle(std::int64_t frames, const float* lead) {
  const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
  if (lead) {
    cycle_.assign(lead, lead + samples);
  } else {
    cycle_.assign(samples, 0.0f);
  }
  for (auto& [key, source] : sources_) {
    if (lead_ == key) continue;
    const auto queued = static_cast<std::int64_t>(source.queue.size() / channels_);
    if (!source.playing && queued >= std::max<std::int64_t>(prefillFrames_, 1)) source.playing = true;
    if (!source.playing) continue;
    const std::int64_t take = std::min(queued, frames);
    const float* from = source.queue.data();
    for (std::size_t i = 0; i < static_cast<std::size_t>(take) * channels_; ++i) cycle_[i] += from[i];
    source.queue.consume(static_cast<std::size_t>(take) * channels_);
    // Ran dry: it holds a prefill again before it is mixed in again.
    if (take < frames) source.playing = false;
  }
  emitted_ += frames;
  emit_(cycle_);
}

}  // namespace velmor::platform
