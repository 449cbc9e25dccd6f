// The coarse delay finder in front of the canceller: the canceller behind it gets the
// reference held back by the delay it found, less a margin, once that delay lies beyond
// what the canceller reaches by itself; an echo within reach, or no echo, moves nothing.
#include "echo/echo_alignment.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velmor {
namespace {

constexpr std::size_t kFrame = 160;

// Hands on nothing; remembers the first sample of each reference frame it was given.
class ReferenceLog final : public EchoCanceller {
 public:
  explicit ReferenceLog(std::vector<float>& firsts) : firsts_(firsts) {}
  bool process(std::span<const float> far, std::span<float>) override {
    firsts_.push_back(far[0]);
    return true;
  }

 private:
  std::vector<float>& firsts_;
};

struct AlignmentCase {
  const char* name;
  std::size_t echoFrames;     // how many frames later the microphone hears the far end; 0: never
  double nearLoudness;        // the user's own voice, unrelated to the far end
  std::size_t expectedShift;  // frames, after 6 s
};

class EchoAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(EchoAlignment, HoldsTheReferenceBackByTheDelayItFinds) {
  const auto& c = GetParam();
  std::vector<float> firsts;
  AlignedEchoCanceller aligned(std::make_unique<ReferenceLog>(firsts), kFrame);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> loudness(0.0f, 0.5f);
  // The far end: each frame a level of its own (frame n starts with n / 10000, to tell frames
  // apart in the log), as speech's loudness moves from syllable to syllable.
  std::vector<std::vector<float>> far;
  for (std::size_t n = 0; n < 600; ++n) {
    std::vector<float> frame(kFrame, loudness(random));
    frame[0] = static_cast<float>(n) / 10000.0f;
    far.push_back(frame);
  }
  for (std::size_t n = 0; n < far.size(); ++n) {
    std::vector<float> near(kFrame, 0.0f);
    if (c.echoFrames > 0 && n >= c.echoFrames) {
      for (std::size_t i = 1; i < kFrame; ++i) near[i] = 0.3f * far[n - c.echoFrames][i];
    }
    const float own = static_cast<float>(c.nearLoudness) * loudness(random);
    for (std::size_t i = 1; i < kFrame; ++i) near[i] += own;
    ASSERT_TRUE(aligned.process(far[n], near));
  }
  EXPECT_EQ(aligned.shift(), c.expectedShift);
  // The last frame handed on is the far end's frame from that many frames back.
  const std::size_t last = far.size() - 1;
  EXPECT_EQ(firsts.back(), far[last - c.expectedShift][0]);
}

INSTANTIATE_TEST_SUITE_P(, EchoAlignment,
                         ::testing::Values(AlignmentCase{"WithinReach", 9, 0, 0},
                                           AlignmentCase{"BeyondReach", 35, 0, 33},
                                           AlignmentCase{"NearlyASecond", 95, 0, 93},
                                           AlignmentCase{"BeyondReachWithTheUserTalking", 35, 0.1, 33},
                                           AlignmentCase{"NoEcho", 0, 1, 0},
                                           AlignmentCase{"BeyondTheLongestItLooksFor", 140, 0, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(EchoAlignmentFrames, AFrameOfAnotherSizeIsRefused) {
  std::vector<float> firsts;
  AlignedEchoCanceller aligned(std::make_unique<ReferenceLog>(firsts), kFrame);
  std::vector<float> far(kFrame - 1), near(kFrame);
  EXPECT_FALSE(aligned.process(far, near));
  EXPECT_TRUE(firsts.empty());
}

}  // namespace
}  // namespace velmor
