#pragma once
// Everything the computer plays, whatever output it plays on, as one stream at a steady
// pace: the monitors of the sinks that the playback plan names (each application's sound
// once), mixed by a paced mix whose lead is where the default output's sound ends up, with
// silence at the clock's pace where nothing delivers (no output at all, a suspended one).
// The plan is made again whenever a sink, a playback stream or a recording comes, goes or
// moves, or the default changes; monitors are bound to their sink, and a sink that goes
// takes its recording with it.
//
// Everything here runs with the connection's lock held: start and stop off the mainloop,
// the server's events on it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/pulse/playback_routes.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_mix_timer.h"
#include "platform/pulse/pulse_monitor_stream.h"

namespace velmor::platform::pulse {

class DesktopRecording {
 public:
  // Interleaved 32-bit float frames in the recording's format, one cycle, valid for the call.
  using CycleHandler = std::function<void(std::span<const float> samples)>;

  // `sampleSpec` is 32-bit float; every monitor is recorded in it.
  DesktopRecording(Connection& connection, pa_sample_spec sampleSpec, CycleHandler onCycle);
  ~DesktopRecording();  // with the lock held, or after stop()
  DesktopRecording(const DesktopRecording&) = delete;
  DesktopRecording& operator=(const DesktopRecording&) = delete;

  // The clock starts and the first plan is asked for: PA_OK, or the server's error when it
  // cannot be reached.
  int start(Connection::Lock& lock);
  // No cycle is handed over once it returns.
  void stop(Connection::Lock& lock);

  // On the mainloop.
  void playbackChanged();
  void connectionLost();

  // What it records now, for tests: the sinks' indexes and the lead.
  const RecordingPlan& plan() const { return applied_; }

 private:
  struct Query;
  void ask();
  void answered(Query& query);
  void apply(const RecordingPlan& plan, const std::map<std::uint32_t, std::string>& monitors);
  void dropStream(std::uint32_t sink);

  Connection& connection_;
  const pa_sample_spec sampleSpec_;
  CycleHandler onCycle_;
  std::unique_ptr<MixTimer> timer_;
  std::map<std::uint32_t, std::unique_ptr<MonitorStream>> streams_;  // by sink index
  std::unique_ptr<Query> query_;                                     // the plan being asked for
  bool askAgain_ = false;                                            // something changed while it was asked for
  bool running_ = false;
  RecordingPlan applied_;
};

}  // namespace velmor::platform::pulse
