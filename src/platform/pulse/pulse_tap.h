#pragma once
// The system-audio tap on a sound server, as the specified global tap: a mix of every
// application's playback on whichever sink it plays, each once, at a steady pace whether or
// not anything plays (see DesktopRecording). It follows the server's outputs as they come,
// go, move and change default, so "the default output device" that a tap is bound to is the
// server itself as this connection reached it: object id n for the n-th ready connection.
// That changes only when the connection is lost (the server quit, restarted, or dropped
// this client): the one thing the tap cannot carry on across, since the server that answers
// afterwards may be another. Listeners hear of each loss. The tap's format is 32-bit float,
// with the channels and rate of the default sink's monitor (of the server's default format
// when there is no sink).
#include <memory>

#include "platform/dispatch.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/system_audio.h"

namespace velmor::platform::pulse {

class TapCore;

class PulseSystemAudio final : public SystemAudioHardware {
 public:
  explicit PulseSystemAudio(std::shared_ptr<Connection> connection);
  ~PulseSystemAudio() override;

  bool tapsAvailable() override { return true; }
  Result<AudioObjectId> createProcessTap(const TapDescription& description) override;
  Result<StreamDescription> tapFormat(AudioObjectId tap) override;
  Status destroyProcessTap(AudioObjectId tap) override;
  Result<AudioObjectId> defaultOutputDevice() override;
  Result<AudioObjectId> defaultSystemOutputDevice() override;
  Result<std::string> outputDeviceUID(AudioObjectId device) override;
  Result<AudioObjectId> createAggregateDevice(const AggregateDeviceDescription& description) override;
  Status destroyAggregateDevice(AudioObjectId device) override;
  Result<IOProcId> createIOProc(AudioObjectId device, std::shared_ptr<SerialQueue> queue, IOBlock block) override;
  Status setIOProcOverrunListener(IOProcId proc, Task listener) override;
  Status destroyIOProc(AudioObjectId device, IOProcId proc) override;
  Status startDevice(AudioObjectId device, IOProcId proc) override;
  Status stopDevice(AudioObjectId device, IOProcId proc) override;
  Status addDefaultDeviceListener(DefaultDeviceProperty property, std::shared_ptr<SerialQueue> queue,
                                  Task listener) override;

 private:
  std::shared_ptr<TapCore> core_;
};

}  // namespace velmor::platform::pulse
