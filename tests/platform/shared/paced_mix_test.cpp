// The paced mix on an explicit clock: the lead's deliveries go out at once and whole; silence
// goes out at the clock's pace while the lead is late or absent, and what a late lead then
// brings for time already filled is let go; the others are mixed in after a prefill, in
// order, without holes from their own rhythm, and bounded.
#include "platform/shared/paced_mix.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

constexpr double kRate = 48000;
constexpr std::int64_t kMs = 1'000'000;

// A mono mix on a clock the test moves, recording every cycle.
struct MixOnClock {
  std::int64_t now = 1000 * kMs;
  std::vector<std::vector<float>> cycles;
  PacedMix mix{1, kRate, PacedMix::Timing{}, now,
               [this](std::span<const float> s) { cycles.emplace_back(s.begin(), s.end()); }};

  // Moves the clock in steps, ticking when the mix asks to be ticked.
  void advance(std::int64_t nanos, std::int64_t step = kMs) {
    for (std::int64_t end = now + nanos; now < end;) {
      now = std::min(end, now + step);
      if (now >= nextTick) nextTick = mix.tick(now);
    }
  }
  std::vector<float> all() const {
    std::vector<float> out;
    for (const auto& c : cycles) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  std::int64_t nextTick = 0;
};

// `frames` samples counting up from `first`.
std::vector<float> ramp(float first, std::size_t frames) {
  std::vector<float> v(frames);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(PacedMix, TheLeadsDeliveriesGoOutAtOnceWholeAndNothingElseWhileItIsOnTime) {
  MixOnClock m;
  m.mix.addSource(1);
  m.mix.setLead(1, m.now);
  for (int i = 0; i < 100; ++i) {
    m.advance(10 * kMs);
    m.mix.push(1, ramp(static_cast<float>(480 * i), 480), m.now);
    ASSERT_EQ(m.cycles.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(m.cycles.back(), ramp(static_cast<float>(480 * i), 480));
  }
  EXPECT_EQ(m.mix.emittedFrames(), 48000);
}

struct LeadRhythm {
  const char* name;
  std::size_t frames;                 // each delivery
  std::vector<std::int64_t> pattern;  // the time before each delivery, repeated
};

// Deliveries that come in bursts, as a server hands over whole fragments on its own cycle and
// a busy mainloop reads several at once: nothing is let go while the lead keeps up on average,
// however long its fragments (21 ms at 48 kHz, 32 ms at 16 kHz) and however they bunch.
TEST(PacedMix, ALeadWhoseDeliveriesComeInBurstsLosesNothing) {
  const LeadRhythm rhythms[] = {
      {"10 ms, two at once", 480, {20 * kMs, 0}},
      {"1024 frames, two at once", 1024, {42'667'000, 0}},
      {"1024 frames, three at once", 1024, {64 * kMs, 0, 0}},
      {"1536 frames on 1024-frame cycles", 1536, {21'333'000, 42'667'000}},
  };
  for (const LeadRhythm& r : rhythms) {
    SCOPED_TRACE(r.name);
    MixOnClock m;
    m.mix.addSource(1);
    m.mix.setLead(1, m.now);
    std::size_t pushed = 0;
    for (int i = 0; i < 120; ++i) {
      m.advance(r.pattern[static_cast<std::size_t>(i) % r.pattern.size()]);
      m.mix.push(1, ramp(static_cast<float>(1 + pushed), r.frames), m.now);
      pushed += r.frames;
    }
    // No fill, nothing let go: after the silence that puts its first delivery on the clock,
    // the stream is the lead's audio, sample for sample.
    auto out = m.all();
    out.erase(out.begin(), std::find_if(out.begin(), out.end(), [](float x) { return x != 0; }));
    EXPECT_EQ(out, ramp(1, pushed));
  }
}

// With no lead, or a lead that never delivers, silence keeps the clock's pace exactly.
TEST(PacedMix, WithoutALeadSilenceGoesOutAtTheClocksPace) {
  for (bool withSilentLead : {false, true}) {
    SCOPED_TRACE(withSilentLead ? "a lead that never delivers" : "no lead");
    MixOnClock m;
    if (withSilentLead) {
      m.mix.addSource(1);
      m.mix.setLead(1, m.now);
    }
    m.advance(2000 * kMs);
    const auto out = m.all();
    // Two seconds, less at most the stall before filling began and one fill period.
    EXPECT_LE(out.size(), 96000u);
    EXPECT_GE(out.size(), 96000u - 480u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0; }));
    for (std::size_t i = 1; i < m.cycles.size(); ++i) EXPECT_LE(m.cycles[i].size(), 960u) << i;
  }
}

struct LateLead {
  const char* name;
  std::int64_t silentFor;    // the lead delivers nothing for this long
  std::size_t thenBrings;    // then one delivery of this many frames
  std::size_t expectedKept;  // of which this many go out
  bool held = false;         // our own thread was held meanwhile: no tick came until the end
};

// A suspended output brings fresh audio when it resumes: all of it is kept. A stalled reader
// brings the backlog of the whole stall at once: what the fill already covered goes. But when
// our own thread was held, the late timer finds the backlog already waiting: it is read
// within the grace, before any fill, and nothing goes.
TEST(PacedMix, ALateLeadIsFilledInAndWhatItBringsForFilledTimeIsLetGo) {
  const LateLead cases[] = {
      {"resumed after 3 s", 3000 * kMs, 480, 480},
      // Fills go out every 10 ms from the grace's end: at 202 ms the last one is just done.
      {"a 202 ms backlog after 202 ms", 202 * kMs, 9696, 960 /* the tolerance */},
      {"within the stall: no fill, nothing let go", 50 * kMs, 2400, 2400},
      {"a 300 ms backlog after our thread was held 300 ms", 300 * kMs, 14400, 14400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixOnClock m;
    m.mix.addSource(1);
    m.mix.setLead(1, m.now);
    m.advance(10 * kMs);
    m.mix.push(1, ramp(1, 480), m.now);
    const std::int64_t start = m.now;
    const std::int64_t emittedAtStart = m.mix.emittedFrames();
    if (c.held) {
      m.now += c.silentFor;
      m.nextTick = m.mix.tick(m.now);  // the timer, late; the delivery waiting comes next
      m.advance(kMs);
    } else {
      m.advance(c.silentFor);
    }
    const std::int64_t filled = m.mix.emittedFrames() - emittedAtStart;
    m.mix.push(1, ramp(10000, c.thenBrings), m.now);
    const auto& last = m.cycles.back();
    ASSERT_EQ(last.size(), c.expectedKept);
    // The newest is kept: the last frame brought is the last frame out.
    EXPECT_EQ(last.back(), 10000.0f + static_cast<float>(c.thenBrings - 1));
    // The stream stays within the tolerance of the clock.
    const double clock = static_cast<double>(m.now - start) * kRate / 1e9;
    EXPECT_LE(static_cast<double>(filled + static_cast<std::int64_t>(c.expectedKept)), clock + 960 + 1);
  }
}

struct FirstDelivery {
  const char* name;
  std::int64_t after;   // the new lead's first delivery comes this long after it became the lead
  std::size_t brings;   // with this many frames
  std::size_t silence;  // it goes out after this much silence
  std::size_t kept;     // and this much of it
};

// A new lead's first delivery keeps the stream on the clock: what came late is preceded by
// the silence it did not cover; a first burst of stale audio is cut to the clock.
TEST(PacedMix, ANewLeadsFirstDeliveryKeepsTheStreamOnTheClock) {
  const FirstDelivery cases[] = {
      {"50 ms late with 10 ms", 50 * kMs, 480, 1920, 480},
      {"on time", 10 * kMs, 480, 0, 480},
      {"30 ms in with 200 ms of old audio", 30 * kMs, 9600, 0, 1440 + 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixOnClock m;
    m.mix.addSource(1);
    m.mix.setLead(1, m.now);
    m.now += c.after;
    m.mix.push(1, ramp(1, c.brings), m.now);
    const auto out = m.all();
    ASSERT_EQ(out.size(), c.silence + c.kept);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.silence), [](float v) { return v == 0; }));
    EXPECT_EQ(out.back(), static_cast<float>(c.brings)) << "the newest is kept";
  }
}

// Another recording delivering 1024 frames every 21.3 ms beside a lead of 480 every 10 ms:
// once it holds the prefill, each of its samples comes out once, in order, with no hole.
TEST(PacedMix, AnotherRecordingIsMixedInWholeAndInOrderWhateverItsRhythm) {
  MixOnClock m;
  m.mix.addSource(1);
  m.mix.addSource(2);
  m.mix.setLead(1, m.now);
  const std::vector<float> silence(480, 0.0f);
  float next = 1;
  std::int64_t nextBurst = m.now + 3 * kMs;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t leadAt = m.now + 10 * kMs;
    while (nextBurst <= leadAt) {
      m.now = nextBurst;
      m.mix.push(2, ramp(next, 1024), m.now);
      next += 1024;
      nextBurst += 21'333'333;
    }
    m.now = leadAt;
    m.mix.push(1, silence, m.now);
  }
  const auto out = m.all();
  const auto first = std::find_if(out.begin(), out.end(), [](float s) { return s != 0; });
  ASSERT_NE(first, out.end());
  EXPECT_EQ(*first, 1.0f);
  // Within 60 ms of its first delivery it is heard: the prefill and one burst's rhythm.
  EXPECT_LT(first - out.begin(), 480 + 2880);
  const auto count = static_cast<std::size_t>(out.end() - first);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    ASSERT_EQ(first[static_cast<std::ptrdiff_t>(i)], static_cast<float>(i + 1)) << "at " << i;
  }
}

TEST(PacedMix, AnotherRecordingThatRunsAheadLosesItsOldestAudioAndStaysBounded) {
  MixOnClock m;
  m.mix.addSource(1);
  m.mix.addSource(2);
  m.mix.setLead(1, m.now);
  // Twice the lead's pace for a second: it would pile up a second of audio.
  float next = 1;
  for (int i = 0; i < 100; ++i) {
    m.now += 10 * kMs;
    m.mix.push(2, ramp(next, 960), m.now);
    next += 960;
    m.mix.push(1, std::vector<float>(480, 0.0f), m.now);
  }
  // What it still holds went out within a tenth of a second of the newest.
  const auto& last = m.cycles.back();
  EXPECT_GT(last.back(), next - 1 - 0.1f * static_cast<float>(kRate)) << last.back();
}

TEST(PacedMix, ALeadThatGoesIsFilledInFromItsLastDelivery) {
  MixOnClock m;
  m.mix.addSource(1);
  m.mix.setLead(1, m.now);
  m.advance(10 * kMs);
  m.mix.push(1, ramp(1, 480), m.now);
  const std::int64_t before = m.mix.emittedFrames();
  const std::int64_t from = m.now;
  m.mix.removeSource(1);
  EXPECT_EQ(m.mix.lead(), std::nullopt);
  m.advance(500 * kMs);
  const double clock = static_cast<double>(m.now - from) * kRate / 1e9;
  EXPECT_NEAR(static_cast<double>(m.mix.emittedFrames() - before), clock, 480);
}

// A recording that becomes the lead goes on where it was: what it held goes out with its next
// delivery, continuous, up to a prefill of it (the newest), so that the lead adds no latency.
TEST(PacedMix, ANewLeadGoesOnFromWhatItHeld) {
  struct Case {
    const char* name;
    std::size_t held;
    float firstOut;
  };
  const Case cases[] = {{"a part of a prefill", 480, 1.0f}, {"more than a prefill", 4000, 4000 - 1920 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixOnClock m;
    m.mix.addSource(1);
    m.mix.addSource(2);
    m.mix.setLead(1, m.now);
    m.now += 10 * kMs;
    m.mix.push(2, ramp(1, c.held), m.now);  // not mixed in: the lead has not delivered since
    m.mix.setLead(2, m.now);
    m.now += 10 * kMs;
    m.mix.push(2, ramp(static_cast<float>(c.held + 1), 480), m.now);
    const auto& out = m.cycles.back();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), c.firstOut);
    EXPECT_EQ(out.back(), static_cast<float>(c.held + 480));
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i], out[i - 1] + 1) << i;
  }
}

}  // namespace
}  // namespace velmor::platform
