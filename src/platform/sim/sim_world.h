#pragma once
// A scripted audio world for tests and the test-only binary: input devices with their
// properties and faults, microphones that deliver generated audio, and the notifications
// a running capture session can receive.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/capture.h"
#include "platform/dispatch.h"
#include "platform/pcm.h"
#include "platform/shared/notification_center.h"
#include "platform/sim/sim_processes.h"

namespace velmor::platform::sim {

class SimSystemAudio;

// A stretch of generated audio; a session delivers the segments in order, then nothing.
struct AudioSegment {
  enum class Kind { sine, silence, speech } kind = Kind::sine;
  double frequency = 1000;
  double amplitude = 0.5;  // speech: a scale on its own level
  double seconds = 1;
  std::uint32_t voice = 1;  // speech: which voice (speech_like.h)
};

// The value of a script `seconds` into it; 0 past its end.
double scriptSample(const std::vector<AudioSegment>& script, double seconds);

// How what plays reaches a microphone: delayed, weaker, coloured by the room.
struct EchoPath {
  double delay = 0.06;            // seconds from what the tap records to this microphone
  double lossDb = 10;             // how much weaker it arrives
  std::vector<double> filter{1};  // impulse response at the microphone's rate, after the delay
};

struct SimDevice {
  AudioObjectId id = 0;
  std::optional<std::string> uid;  // none: the property is absent
  std::optional<std::string> name;
  std::uint32_t transport = kTransportBuiltIn;
  std::vector<std::uint32_t> inputBuffers{1};  // channels of each input buffer; empty: output only
  // Reads that fail: any of "configurationSize", "configuration", "transport", "uid", "name".
  std::set<std::string> failingReads;

  // Capture behaviour.
  bool openableByUid = true;                // found by unique ID
  int inputFailures = 0;                    // the next N inputs for it fail
  int startFailures = 0;                    // the next N sessions recording it fail to start
  bool refuseInput = false;                 // sessions refuse its input
  bool refuseOutput = false;                // sessions refuse an audio output while it is the input
  std::optional<StreamDescription> format;  // what it delivers; default: 48 kHz stereo int16
  std::uint32_t bufferFrames = 480;
  std::vector<AudioSegment> audio;  // empty: silence for as long as it runs
  // The microphone also hears what the taps record, through this path (added to `audio`).
  std::optional<EchoPath> echo;
};

class SimWorld {
 public:
  explicit SimWorld(Dispatch& dispatch);
  ~SimWorld();

  Dispatch& dispatch() { return dispatch_; }

  // Scripting; safe from any thread.
  void addDevice(SimDevice device);
  // Removes the device; a session recording it is told it was disconnected. If it was the
  // default input, there is no default until one is set.
  void unplug(AudioObjectId id);
  void setDefaultInput(std::optional<AudioObjectId> id);  // none: the read fails
  void setDeviceListFails(bool fails);
  // Extra zero-filled entries in the device list (a list that shrank between its two reads).
  void setDeviceListSlack(std::uint32_t entries);
  void setInputFailures(AudioObjectId id, int failures);
  void setStartFailures(AudioObjectId id, int failures);
  // Posts to every running session; `error` rides along on a runtime error.
  void postRuntimeError(std::optional<PlatformError> error);
  void postInterruption();
  // The capture layer's default device goes missing (no microphone at all).
  void setNoDefaultCaptureDevice(bool none);
  // Runs a scripted action on the world's queue after the delay.
  void schedule(Duration delay, Task action);
  // Scales the pace of delivered audio (2: twice real time).
  void setAudioSpeed(double speed);
  // The device's echo path gets a new delay from its next buffer on.
  void setEchoDelay(AudioObjectId id, double seconds);

  AudioHardware& hardware();
  CaptureSystem& capture();
  // The audio process objects the hardware reports.
  SimProcesses& processes() { return processes_; }
  // System audio: taps, default outputs and screen-capture streams, scripted there.
  SimSystemAudio& systemAudio();

  // Counts what the capture layer did, for tests.
  int sessionsStarted() const { return sessionsStarted_.load(); }
  int sessionsRunning();

 private:
  class Hardware;
  class Capture;
  class Session;
  class Device;
  class Input;
  friend class Hardware;
  friend class Capture;
  friend class Session;

  std::shared_ptr<Device> deviceObject(AudioObjectId id);
  // What `path` brings to a microphone at `rate` over `frames` frames from `fromNanos`.
  std::vector<double> echoAt(const EchoPath& path, std::int64_t fromNanos, double rate, std::uint32_t frames);
  std::vector<std::shared_ptr<Session>> runningSessions();
  SimDevice* findLocked(AudioObjectId id);  // with mutex_ held

  Dispatch& dispatch_;
  std::shared_ptr<SerialQueue> worldQueue_;
  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  std::map<AudioObjectId, std::shared_ptr<Device>> deviceObjects_;
  std::optional<AudioObjectId> defaultInput_;
  bool deviceListFails_ = false;
  std::uint32_t deviceListSlack_ = 0;
  bool noDefaultCaptureDevice_ = false;
  double audioSpeed_ = 1;
  std::vector<std::weak_ptr<Session>> sessions_;
  // Like a real capture layer's, notifications come on a queue of their own, after the
  // event that caused them, never on the thread that scripted it.
  NotificationCenter<CaptureNotification, CaptureNotificationInfo> notifications_;
  std::atomic<int> sessionsStarted_{0};
  SimProcesses processes_;
  std::unique_ptr<Hardware> hardware_;
  std::unique_ptr<Capture> capture_;
  std::shared_ptr<SimSystemAudio> systemAudio_;

  template <class Object>
  void post(CaptureNotification name, const std::shared_ptr<Object>& object, std::optional<PlatformError> error);
};

// Generates `frames` frames of the device's audio starting at frame `start` of its script,
// plus `added` (one value a frame, if given); an empty result means the script has ended.
std::optional<MemorySampleBuffer> renderAudio(const SimDevice& device, const StreamDescription& format,
                                              std::int64_t start, std::uint32_t frames,
                                              const std::vector<double>& added = {});

}  // namespace velmor::platform::sim
