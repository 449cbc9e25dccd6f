/*
 * Drives a PacedMix from a mainloop time event: a delivery from the lead, or a change of lead,
 * ticks the mix at once and re-arms the timer for the time that tick returns, so the timer fires
 * only when the lead is late. Each firing ticks and re-arms again. The timer exists only between
 * start and stop.
 */
#include "platform/pulse/pulse_mix_timer.h"

#include <algorithm>

namespace velmor::platform::pulse {

MixTimer::MixTimer(Connection& connection, std::uint32_t channels, double rate, PacedMix::Emit emit)
    : connection_(connection), mix_(std::make_unique<PacedMix>(channels, rate, PacedMix::Timing{}, now(), emit)) {}

MixTimer::~MixTimer() {
  if (timer_) api_->time_free(timer_);
}

// pa_rtclock_now counts microseconds; times 1000 gives nanoseconds, so 5 µs becomes 5000.
std::int64_t MixTimer::now() { return static_cast<std::int64_t>(pa_rtclock_now()) * 1000; }

bool MixTimer::start(Connection::Lock& lock) {
  if (timer_) return true;
  api_ = connection_.api(lock);
  if (!api_) return false;
  struct timeval when {};
  pa_gettimeofday(&when);
  // Due at the current wall time, so the first tick runs on the mainloop's next turn.
  timer_ = api_->time_new(api_, &when, onTimer, this);
  return timer_ != nullptr;
}

void MixTimer::stop(Connection::Lock&) {
  if (!timer_) return;
  api_->time_free(timer_);
  timer_ = nullptr;
}

void MixTimer::push(PacedMix::Key key, std::span<const float> samples) {
  const std::int64_t at = now();
  mix_->push(key, samples, at);
  // Only the lead's deliveries move the timer on; other keys only feed the mix.
  if (mix_->lead() == key) arm(mix_->tick(at));
}

void MixTimer::setLead(std::optional<PacedMix::Key> key) {
  const std::int64_t at = now();
  mix_->setLead(key, at);
  arm(mix_->tick(at));
}

// Timers of the mainloop take wall-clock times: the delay is what counts.
void MixTimer::arm(std::int64_t when) {
  if (!timer_) return;
  // A time already past clamps to zero and fires on the next turn; 3 ms ahead gives 3,000,000 ns,
  // added as 3000 µs.
  const std::int64_t delay = std::max<std::int64_t>(when - now(), 0);
  struct timeval at {};
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(delay / 1000));
  api_->time_restart(timer_, &at);
}

void MixTimer::onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<MixTimer*>(userdata);
  self->arm(self->mix_->tick(now()));
}

}  // namespace velmor::platform::pulse
