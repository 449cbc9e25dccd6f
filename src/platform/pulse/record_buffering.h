#pragma once
// How the program's record streams (the microphone, the monitors that system audio records)
// ask the server to buffer: in fragments of the shortest power of two frames that lasts at
// least 20 ms (1024 frames at 44.1 and 48 kHz), on PulseAudio and on PipeWire alike.
//
// The fragment is what the whole desktop pays for. PipeWire runs its whole graph in cycles of
// a power of two frames, the shortest fragment any recorder of its PulseAudio server asks for
// rounded down: 10 ms fragments made every node of the desktop run in 256-frame cycles for
// this one client, and the server's share came to three times the client's. From 1024 frames
// on the graph keeps the cycles it runs at anyway. Its PulseAudio server hands a recorder
// whole fragments: one that is exactly a cycle long goes out every cycle, one a little longer
// waits for the next one (at 1200 frames a sound took twice as long to arrive). PulseAudio
// hands a recorder what its source delivers as it comes, so there the fragment changes little;
// on a sound card the source wakes up less often with longer ones. Either way a sound reaches
// standard output well within 50 ms (scripts/measure-desktop-cost.sh measures all of it).
#include <pulse/pulseaudio.h>

#include <cstdint>

namespace velmor::platform::pulse {

inline constexpr pa_usec_t kShortestRecordFragment = 20 * PA_USEC_PER_MSEC;

// The fragment of a record stream of `sampleSpec`, in frames.
inline std::uint32_t recordFragmentFrames(const pa_sample_spec& sampleSpec) {
  std::uint32_t frames = 1;
  while (frames < (1u << 20) &&
         static_cast<pa_usec_t>(frames) * PA_USEC_PER_SEC < kShortestRecordFragment * sampleSpec.rate) {
    frames *= 2;
  }
  return frames;
}

// The buffer attributes of a record stream of `sampleSpec`: fragments of recordFragmentFrames,
// the rest the server's choice (used with PA_STREAM_ADJUST_LATENCY).
inline pa_buffer_attr recordBufferAttributes(const pa_sample_spec& sampleSpec) {
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = recordFragmentFrames(sampleSpec) * static_cast<std::uint32_t>(pa_frame_size(&sampleSpec));
  return attributes;
}

}  // namespace velmor::platform::pulse
