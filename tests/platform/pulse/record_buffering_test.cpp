// The fragments the program's record streams ask for: the shortest power of two frames that
// lasts at least 20 ms at the stream's rate, whatever its format.
#include "platform/pulse/record_buffering.h"

#include <gtest/gtest.h>

namespace velmor::platform::pulse {
namespace {

TEST(RecordBuffering, FragmentsAreTheShortestPowerOfTwoFramesThatLast20Ms) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t frames;
  };
  // 1024 frames at the rates sound cards and PipeWire's graph run at: one cycle of the graph.
  const Case cases[] = {{8000, 256},   {16000, 512},  {22050, 512},  {32000, 1024},
                        {44100, 1024}, {48000, 1024}, {96000, 2048}, {192000, 4096}};
  for (const Case& c : cases) {
    for (const auto& [format, channels] : {std::pair{PA_SAMPLE_S16LE, 1}, std::pair{PA_SAMPLE_FLOAT32LE, 2}}) {
      const pa_sample_spec sampleSpec{format, c.rate, static_cast<std::uint8_t>(channels)};
      SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(pa_frame_size(&sampleSpec)) + "-byte frames");
      EXPECT_EQ(recordFragmentFrames(sampleSpec), c.frames);
      const pa_buffer_attr attributes = recordBufferAttributes(sampleSpec);
      EXPECT_EQ(attributes.fragsize, c.frames * pa_frame_size(&sampleSpec));
      // The rest is the server's: a record stream has no target length, prebuffer or request.
      EXPECT_EQ(attributes.maxlength, static_cast<std::uint32_t>(-1));
      EXPECT_EQ(attributes.tlength, static_cast<std::uint32_t>(-1));
      EXPECT_EQ(attributes.prebuf, static_cast<std::uint32_t>(-1));
      EXPECT_EQ(attributes.minreq, static_cast<std::uint32_t>(-1));
    }
  }
}

}  // namespace
}  // namespace velmor::platform::pulse
