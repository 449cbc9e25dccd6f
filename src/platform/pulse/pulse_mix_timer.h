#pragma once
// A paced mix kept to the clock on a connection's mainloop: the mix and a timer of the
// mainloop's that calls its tick when it asks, so that silence goes out at the clock's pace
// while its lead is late. Everything here runs with the connection's lock held: on the
// mainloop, or off it with a Lock.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/pulse/pulse_connection.h"
#include "platform/shared/paced_mix.h"

namespace velmor::platform::pulse {

class MixTimer {
 public:
  MixTimer(Connection& connection, std::uint32_t channels, double rate, PacedMix::Emit emit);
  ~MixTimer();  // with the lock held, or after stop()
  MixTimer(const MixTimer&) = delete;
  MixTimer& operator=(const MixTimer&) = delete;

  // The clock starts now; false when the mainloop has no timer to give.
  bool start(Connection::Lock& lock);
  // No tick runs once it returns.
  void stop(Connection::Lock& lock);

  PacedMix& mix() { return *mix_; }
  // A delivery; the lead's moves the timer on, so that it fires only when the lead is late.
  void push(PacedMix::Key key, std::span<const float> samples);
  void setLead(std::optional<PacedMix::Key> key);

  // The mainloop's monotonic clock, in nanoseconds.
  static std::int64_t now();

 private:
  static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  void arm(std::int64_t when);

  Connection& connection_;
  std::unique_ptr<PacedMix> mix_;
  pa_mainloop_api* api_ = nullptr;
  pa_time_event* timer_ = nullptr;
};

}  // namespace velmor::platform::pulse
