#pragma once
// The Linux platform: real threads and clock, the process's standard streams and signals,
// and the audio hardware and capture layer of a PulseAudio or PipeWire server, reached
// through the PulseAudio client library.
#include <memory>

#include "platform/platform.h"

namespace velmor::platform::pulse {

class PulsePlatform {
 public:
  struct Options {
    // System audio on the microphone's connection, as before it had one of its own: for
    // measuring what that costs the microphone, never in the program.
    bool systemAudioSharesConnection = false;
  };
  PulsePlatform();
  explicit PulsePlatform(Options options);
  ~PulsePlatform();
  Platform& platform();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmor::platform::pulse
