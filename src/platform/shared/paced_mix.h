#pragma once
// Several recordings of what the computer plays, made into one stream of cycles that keeps
// pace with the clock, the way a device that carries them all would deliver: one recording,
// the lead, sets the pace (each of its deliveries goes out at once, as one cycle, with the
// others' audio added); the others are mixed in as they come, each once it holds a short
// prefill, so that their own rhythm does not cut holes into the mix. When the lead is late
// (a stalled or suspended output, none at all), silence goes out at the clock's pace, with
// whatever the others have; audio the lead then brings for time already filled is let go, so
// that the stream never runs ahead of the clock. A new lead's first delivery is preceded by
// the silence of the time it took to come, so that the stream never lags the clock either:
// a mixer that pairs it with the microphone then never holds the microphone back for it.
//
// Not thread-safe: its owner serialises every call. Times are monotonic nanoseconds, passed
// in, so that the pace can be tested on any clock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/sample_queue.h"

namespace velmor::platform {

class PacedMix {
 public:
  struct Timing {
    // The lead is late after this long without audio: well beyond a server's rhythm and a busy
    // machine's hiccups, well within the 200 ms a mixer waits before it gives up on a source.
    std::int64_t stallNanos = 100'000'000;
    std::int64_t fillPeriodNanos = 10'000'000;  // while it is, silence goes out this often
    double prefillSeconds = 0.04;               // what another recording holds before it is mixed in
    double maxQueuedSeconds = 0.1;              // beyond this, another recording goes back to a prefill
    double toleranceSeconds = 0.02;             // how far the lead may run ahead of the clock after a fill
    // The first fill waits this much longer: a timer that fired late (our own thread was held)
    // runs before the deliveries that came meanwhile, and those are then read first.
    std::int64_t graceNanos = 2'000'000;
  };
  using Key = std::uint32_t;
  // One cycle of interleaved frames, valid during the call.
  using Emit = std::function<void(std::span<const float> samples)>;

  PacedMix(std::uint32_t channels, double rate, Timing timing, std::int64_t now, Emit emit);

  void addSource(Key key);
  void removeSource(Key key);
  bool hasSource(Key key) const { return sources_.count(key) != 0; }
  // The recording whose deliveries set the pace; none: the clock alone.
  void setLead(std::optional<Key> key, std::int64_t now);
  std::optional<Key> lead() const { return lead_; }

  // A delivery of whole interleaved frames; a key that is not a source is ignored.
  void push(Key key, std::span<const float> samples, std::int64_t now);
  // Fills in when the lead is late; gives the time it should be called again.
  std::int64_t tick(std::int64_t now);

  std::uint32_t channels() const { return channels_; }
  std::int64_t emittedFrames() const { return emitted_; }

 private:
  struct Source {
    SampleQueue queue;     // interleaved frames not yet mixed
    bool playing = false;  // held the prefill, and mixed in since
  };

  std::int64_t framesIn(std::int64_t nanos) const;
  void emitLead(std::int64_t now);
  // One cycle of `frames`: the lead's first frames when given, else silence; the others added.
  void emitCycle(std::int64_t frames, const float* lead);
  void setAnchor(std::int64_t now);

  const std::uint32_t channels_;
  const double rate_;
  const Timing timing_;
  const std::int64_t prefillFrames_;
  const std::int64_t maxQueuedFrames_;
  const std::int64_t toleranceFrames_;
  Emit emit_;
  std::map<Key, Source> sources_;
  std::optional<Key> lead_;
  // The clock's reference: `anchorEmitted_` frames had gone out at `anchorTime_`.
  std::int64_t anchorTime_ = 0;
  std::int64_t anchorEmitted_ = 0;
  std::int64_t lastLeadTime_ = 0;
  std::int64_t emitted_ = 0;
  bool leadFresh_ = false;   // the lead has not delivered since it became the lead
  bool filled_ = false;      // silence went out since the lead's last delivery
  bool graceGiven_ = false;  // the lead is late, and the grace before its first fill began
  std::vector<float> cycle_;
};

}  // namespace velmor::platform
