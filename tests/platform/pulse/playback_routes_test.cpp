// The playback plan from what a server says, as PulseAudio and PipeWire's PulseAudio server
// describe the desktops they run: which sinks to record so that every application is heard
// once, and which one leads.
#include "platform/pulse/playback_routes.h"

#include <gtest/gtest.h>

namespace velmor::platform::pulse {
namespace {

// Sinks by index: 1 speakers, 2 headphones, 3 a virtual sink, 4 a combined sink.
PlaybackRoutes desktop(const std::string& defaultSink = "speakers") {
  PlaybackRoutes routes;
  routes.sinks = {{1, "speakers", 10, ""}, {2, "headphones", 11, ""}, {3, "virtual", 12, ""}};
  routes.defaultSink = defaultSink;
  return routes;
}

// An application's stream (a client of its own) on a sink.
PlaybackStream player(std::uint32_t index, std::uint32_t sink) { return {index, sink, 100 + index, 0, ""}; }

struct PlanCase {
  const char* name;
  PlaybackRoutes routes;
  RecordingPlan expected;
};

TEST(PlaybackRoutes, EachApplicationIsRecordedOnceWhereverItPlays) {
  std::vector<PlanCase> cases;
  { cases.push_back({"nothing plays: the default recorded, the clock alone leading", desktop(), {{1}, std::nullopt}}); }
  {
    auto r = desktop();
    r.streams = {player(20, 2)};
    cases.push_back({"a player on another output than the default, which leads", r, {{1, 2}, 2}});
  }
  {
    auto r = desktop();
    r.streams = {player(20, 1), player(21, 2), player(22, 1)};
    cases.push_back({"players on two outputs", r, {{1, 2}, 1}});
  }
  {
    // PulseAudio's module-loopback: a recording of the virtual sink's monitor and a stream
    // into the speakers, both of the module, neither of a client.
    auto r = desktop();
    r.streams = {player(20, 3), {21, 1, kNoIndex, 30, ""}};
    r.recordings = {{3, kNoIndex, 30}};
    cases.push_back({"a loopback from a virtual sink into the speakers: the speakers alone", r, {{1}, 1}});
  }
  {
    // The same with a player on the speakers too: both are in the speakers' monitor.
    auto r = desktop();
    r.streams = {player(20, 3), {21, 1, kNoIndex, 30, ""}, player(22, 1)};
    r.recordings = {{3, kNoIndex, 30}};
    cases.push_back({"a loopback and a player of its own on the speakers", r, {{1}, 1}});
  }
  {
    // PipeWire: an equalizer that makes a sink of its own (its client.id, no owner module),
    // is the default output, and plays what reaches it into the speakers. Its stream names no
    // client in the PulseAudio protocol.
    auto r = desktop("equalizer");
    r.sinks.push_back({4, "equalizer", kNoIndex, "62"});
    r.streams = {player(20, 4), {21, 1, kNoIndex, kNoIndex, "62"}};
    cases.push_back({"an equalizer as the default output: its output leads, heard once", r, {{1}, 1}});
  }
  {
    // A module's combined sink feeding two outputs: recorded where the sound enters.
    auto r = desktop("combined");
    r.sinks.push_back({4, "combined", 40, ""});
    r.streams = {player(20, 4), {21, 1, kNoIndex, 40, ""}, {22, 2, kNoIndex, 40, ""}};
    cases.push_back({"a combined sink as the default: itself, not each output it feeds", r, {{4}, 4}});
  }
  {
    // An application that records the speakers' monitor (screen sharing with sound, say) and
    // plays into the speakers carries nothing: it is an application like any other.
    auto r = desktop();
    r.streams = {{20, 2, 50, 0, "7"}};
    r.recordings = {{1, 50, 0}};
    cases.push_back({"a client recording a monitor is still an application", r, {{1, 2}, 2}});
  }
  {
    auto r = desktop();
    r.defaultSink.reset();
    r.streams = {player(20, 2)};
    cases.push_back({"no default output: the players' outputs, the first leading", r, {{2}, 2}});
  }
  {
    PlaybackRoutes r;
    r.defaultSink = "speakers";
    cases.push_back({"no output at all", r, {{}, std::nullopt}});
  }
  {
    // A sink removed and made again under its name has a new index: the plan names that one.
    auto r = desktop();
    r.sinks[0].index = 7;
    r.streams = {player(20, 7)};
    cases.push_back({"a sink made again under the same name", r, {{7}, 7}});
  }
  {
    // Two loopbacks carrying each sink's sound into the other: a plan still comes, with a
    // lead that it records.
    auto r = desktop();
    r.streams = {player(20, 1), player(21, 2), {22, 2, kNoIndex, 30, ""}, {23, 1, kNoIndex, 31, ""}};
    r.recordings = {{1, kNoIndex, 30}, {2, kNoIndex, 31}};
    const auto plan = planRecording(r);
    EXPECT_TRUE(plan.lead && plan.sinks.count(*plan.lead));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingPlan plan = planRecording(c.routes);
    EXPECT_EQ(plan.sinks, c.expected.sinks);
    EXPECT_EQ(plan.lead, c.expected.lead);
  }
}

TEST(PlaybackRoutes, OnlyStreamsThatPassAnOutputOnAreCarriers) {
  auto r = desktop();
  r.streams = {{20, 1, kNoIndex, kNoIndex, ""},  // the server's sample cache playing an event sound
               {21, 1, kNoIndex, 30, ""},        // a module's own sound (a sine generator)
               {22, 1, 5, 0, ""}};               // a client's stream
  for (const auto& s : r.streams) EXPECT_EQ(carriedFrom(r, s), std::nullopt) << s.index;
  r.recordings = {{3, kNoIndex, 30}};
  EXPECT_EQ(carriedFrom(r, r.streams[1]), 3u);
}

}  // namespace
}  // namespace velmor::platform::pulse
