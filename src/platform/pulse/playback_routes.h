#pragma once
// Which outputs (sinks) to record so that every application's playback is heard once,
// wherever it plays: from what the server says about its sinks, the streams that play into
// them and the recordings of their monitors.
//
// A sink's monitor carries everything that plays into it. Some playback streams are not an
// application's sound but carry one output's sound into another: streams a server module
// made (a loopback from a sink's monitor, a combined or remapped sink feeding the real one),
// and streams of an application that is an output itself (an equalizer that makes a sink and
// plays what reaches it into the hardware). Such a carrier takes sink V's sound into sink S,
// so S's monitor holds V's sound too: recording both would hear it twice. The plan records
// the sinks that hold application sound, preferring the one the others flow into, and never
// two that hold the same sound where it can help it; and always where the default output's
// sound ends up, so that what starts playing there is heard from its first moment.
//
// Pure data in, a plan out: no server calls here.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor::platform::pulse {

inline constexpr std::uint32_t kNoIndex = 0xffffffffu;

struct PlaybackSink {
  std::uint32_t index = kNoIndex;
  std::string name;
  std::uint32_t ownerModule = kNoIndex;
  std::string clientId;  // PipeWire: the client that made it ("client.id"); empty when unknown
};

struct PlaybackStream {
  std::uint32_t index = kNoIndex;
  std::uint32_t sink = kNoIndex;
  std::uint32_t client = kNoIndex;
  std::uint32_t ownerModule = kNoIndex;
  std::string clientId;  // PipeWire's "client.id", which it gives even where it names no client
};

// A recording of a sink's monitor.
struct MonitorRecording {
  std::uint32_t sink = kNoIndex;  // whose monitor it records
  std::uint32_t client = kNoIndex;
  std::uint32_t ownerModule = kNoIndex;
};

struct PlaybackRoutes {
  std::vector<PlaybackSink> sinks;
  std::vector<PlaybackStream> streams;
  std::vector<MonitorRecording> recordings;
  std::optional<std::string> defaultSink;
};

struct RecordingPlan {
  std::set<std::uint32_t> sinks;  // the sinks whose monitors to record
  // The one whose clock leads: where the default output's sound ends up, when it holds any
  // application sound; else the first that does; none while nothing plays.
  std::optional<std::uint32_t> lead;
  bool operator==(const RecordingPlan&) const = default;
};

// The sink that `stream` carries sound from, or none when it is an application's own sound.
std::optional<std::uint32_t> carriedFrom(const PlaybackRoutes& routes, const PlaybackStream& stream);

RecordingPlan planRecording(const PlaybackRoutes& routes);

}  // namespace velmor::platform::pulse
