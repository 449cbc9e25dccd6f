// What a screen stream makes of the server's news, told in the orders a real server can tell
// it but not be made to tell it on cue: news while it connects makes it connect again, news
// once it records stops it once, and news of other sinks changes nothing.
#include "platform/pulse/sink_follower.h"

#include <functional>

#include <gtest/gtest.h>

namespace velmor::platform::pulse {
namespace {

using Stop = SinkFollower::Stop;

struct WhileConnecting {
  const char* name;
  std::function<void(SinkFollower&)> news;
  std::optional<std::string> defaultAfter;  // the default as read once it records
  bool connectsAgain;
};

TEST(SinkFollower, NewsWhileItConnectsMakesItConnectAgain) {
  const WhileConnecting cases[] = {
      {"nothing happens", [](SinkFollower&) {}, "speakers", false},
      {"the default moved and its news came", [](SinkFollower& f) { EXPECT_FALSE(f.defaultIs("headphones")); },
       "headphones", true},
      {"the default moved, its news still on the way", [](SinkFollower&) {}, "headphones", true},
      {"the default moved and came back", [](SinkFollower& f) { EXPECT_FALSE(f.defaultIs("headphones")); }, "speakers",
       true},
      {"its sink went and came back under its name", [](SinkFollower& f) { EXPECT_FALSE(f.sinkRemoved(4)); },
       "speakers", true},
      {"another sink went", [](SinkFollower& f) { EXPECT_FALSE(f.sinkRemoved(9)); }, "speakers", false},
      {"its stream failed", [](SinkFollower& f) { EXPECT_FALSE(f.streamFailed()); }, "speakers", true},
      {"no default any more", [](SinkFollower&) {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkFollower follower;
    follower.connecting("speakers", 4);
    c.news(follower);
    EXPECT_EQ(follower.connected(c.defaultAfter), c.connectsAgain);
    EXPECT_EQ(follower.recording(), !c.connectsAgain);
  }
}

struct WhileRecording {
  const char* name;
  std::function<std::optional<Stop>(SinkFollower&)> news;
  std::optional<Stop> stop;
};

TEST(SinkFollower, NewsOnceItRecordsStopsItOnce) {
  const WhileRecording cases[] = {
      {"the same default again", [](SinkFollower& f) { return f.defaultIs("speakers"); }, std::nullopt},
      {"another default", [](SinkFollower& f) { return f.defaultIs("headphones"); }, Stop::defaultChanged},
      {"no default", [](SinkFollower& f) { return f.defaultIs(std::nullopt); }, Stop::defaultChanged},
      {"its sink went", [](SinkFollower& f) { return f.sinkRemoved(4); }, Stop::outputRemoved},
      {"another sink went", [](SinkFollower& f) { return f.sinkRemoved(5); }, std::nullopt},
      {"its source went", [](SinkFollower& f) { return f.sourceRemoved(); }, Stop::outputRemoved},
      {"its stream failed", [](SinkFollower& f) { return f.streamFailed(); }, Stop::streamFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkFollower follower;
    follower.connecting("speakers", 4);
    ASSERT_FALSE(follower.connected("speakers"));
    EXPECT_EQ(c.news(follower), c.stop);
    // Whatever comes next, a stop is said once.
    EXPECT_EQ(follower.defaultIs("elsewhere").has_value() || follower.sinkRemoved(4).has_value(), !c.stop);
    EXPECT_FALSE(follower.defaultIs("yet another"));
  }
}

TEST(SinkFollower, AStreamItsOwnerStoppedHearsNothing) {
  SinkFollower follower;
  follower.connecting("speakers", 4);
  ASSERT_FALSE(follower.connected("speakers"));
  follower.end();
  EXPECT_FALSE(follower.defaultIs("headphones"));
  EXPECT_FALSE(follower.sinkRemoved(4));
  EXPECT_FALSE(follower.connected("speakers"));
}

}  // namespace
}  // namespace velmor::platform::pulse
