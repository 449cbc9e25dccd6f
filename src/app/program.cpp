/*
 * Builds the process-wide objects from the platform and argument vector, and guards the microphone
 * capture that capture mode sets and shutdown reads.
 */
#include "app/program.h"

namespace velmor {

// Members initialize in the header's declaration order. Control needs stderrHandle, the mixer
// needs args and control, and systemOutput takes stream and systemRestarts, which are all declared
// earlier.
Program::Program(platform::Platform& platform_, const std::vector<std::string>& argv)
    : platform(platform_),
      args(parseArguments(argv)),
      stdoutHandle(platform_.stdOut),
      stderrHandle(platform_.stdErr),
      control(platform_.dispatch, stderrHandle, platform_.process),
      // An unsupported channel count ends capture before the mixer is fed.
      mixer(args.rate, args.micDevice.has_value(), args.system, stdoutHandle, control, channelCount(args).value_or(1)),
      systemOutput(std::make_shared<SystemAudioOutput>(ScreenCaptureContext{platform_.dispatch, platform_.screenCapture,
                                                                            platform_.process, control, mixer,
                                                                            args.rate, stream, systemRestarts})) {}

TapContext Program::tapContext() {
  return TapContext{platform.dispatch, platform.systemAudio, platform.environment, control, mixer, args.rate};
}

// Returns a copy taken under the lock, so the caller keeps the capture alive even if it is
// replaced later.
std::shared_ptr<MicCapture> Program::mic() const {
  std::lock_guard lock(mutex_);
  return mic_;
}

void Program::setMic(std::shared_ptr<MicCapture> mic) {
  std::lock_guard lock(mutex_);
  mic_ = std::move(mic);
}

}  // namespace velmor
