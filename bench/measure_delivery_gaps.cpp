// How evenly each source's audio reaches the program while both record: a private server of
// the kind named, a microphone fed 10 ms at a time in real time, a player on the default
// output, and the pulse platform recording both, its microphone through a capture session and
// its system audio through the tap's device, each delivery time-stamped where the program
// would take it. Printed: the largest gap between two deliveries of each source (past the
// first second), and how many gaps exceeded 100 ms; with system audio on a connection of its
// own (as the program runs) and on the microphone's, in alternating rounds.
//
//   measure_delivery_gaps [pulseaudio|pipewire] [seconds=20] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/desktop_audio.h"
#include "platform/pulse/pulse_platform.h"
#include "support/audio_server.h"

namespace {

using velmor::testing::SteadyClock;
namespace platform = velmor::platform;

// Delivery times of one source.
struct Deliveries {
  std::mutex mutex;
  std::vector<SteadyClock::time_point> at;
  void now() {
    std::lock_guard lock(mutex);
    at.push_back(SteadyClock::now());
  }
  // The largest gap and the gaps over 100 ms, from `from` on.
  std::pair<double, int> gaps(SteadyClock::time_point from) {
    std::lock_guard lock(mutex);
    double largest = 0;
    int over = 0;
    for (std::size_t i = 1; i < at.size(); ++i) {
      if (at[i - 1] < from) continue;
      const double gap = std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count();
      largest = std::max(largest, gap);
      over += gap > 100;
    }
    return {largest, over};
  }
};

struct MicDelegate final : platform::SampleBufferDelegate {
  Deliveries* deliveries;
  void captureOutput(const platform::SampleBuffer&) override { deliveries->now(); }
};

// One run: both sources recording for `seconds`.
bool measure(velmor::testing::AudioServer& server, bool shared, double seconds) {
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  platform::pulse::PulsePlatform pulse(platform::pulse::PulsePlatform::Options{shared});
  platform::Platform& p = pulse.platform();
  Deliveries mic, system;

  auto device = p.capture.defaultAudioDevice();
  if (!device.ok()) return false;
  auto input = p.capture.makeInput(device.value());
  if (!input.ok()) return false;
  auto session = p.capture.makeSession();
  auto output = p.capture.makeAudioDataOutput();
  auto delegate = std::make_shared<MicDelegate>();
  delegate->deliveries = &mic;
  output->setSampleBufferDelegate(delegate, p.dispatch.makeSerialQueue("velmor.audio.mic"));
  session->beginConfiguration();
  session->addInput(input.value());
  session->addOutput(output);
  session->commitConfiguration();

  platform::SystemAudioHardware& hw = p.systemAudio;
  const auto tap = hw.createProcessTap(platform::TapDescription{{}, "MEASURE", false});
  if (!tap.ok() || !hw.tapFormat(tap.value()).ok()) return false;
  const auto uid = hw.outputDeviceUID(hw.defaultSystemOutputDevice().valueOr(0));
  if (!uid.ok()) return false;
  platform::AggregateDeviceDescription aggregate;
  aggregate.mainSubDevice = uid.value();
  aggregate.subDevices = {uid.value()};
  aggregate.taps = {platform::SubTap{"MEASURE", true}};
  const auto aggregateId = hw.createAggregateDevice(aggregate);
  if (!aggregateId.ok()) return false;
  const auto proc = hw.createIOProc(aggregateId.value(), p.dispatch.makeSerialQueue("velmor.audio.tap"),
                                    [&system](platform::InputBufferList) { system.now(); });
  if (!proc.ok()) return false;

  velmor::testing::PacedMicrophone feeder(server.fifo("pipe_mic"), 440, 0.25, seconds + 2);
  velmor::testing::Player player(server, "speakers", 1000, 0.25, seconds + 2);
  if (!session->startRunning().ok() || !hw.startDevice(aggregateId.value(), proc.value()).ok()) return false;
  const auto from = SteadyClock::now() + std::chrono::seconds(1);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  (void)hw.stopDevice(aggregateId.value(), proc.value());
  session->stopRunning();

  const auto [micLargest, micOver] = mic.gaps(from);
  const auto [systemLargest, systemOver] = system.gaps(from);
  std::printf(
      "%-30s microphone: largest gap %6.1f ms, %d over 100 ms; system audio: largest gap %6.1f ms, %d over 100 ms\n",
      shared ? "one connection for both" : "a connection each (as shipped)", micLargest, micOver, systemLargest,
      systemOver);
  (void)hw.destroyIOProc(aggregateId.value(), proc.value());
  (void)hw.destroyAggregateDevice(aggregateId.value());
  (void)hw.destroyProcessTap(tap.value());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "pipewire";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  auto server = velmor::testing::AudioServer::start(kind == "pulseaudio" ? velmor::testing::ServerKind::pulseAudio
                                                                         : velmor::testing::ServerKind::pipeWire);
  server->addSpeakers("speakers", "Speakers");
  server->addMicrophone({"pipe_mic", "Pipe Mic", {}, true});
  velmor::testing::setDefaultSink(*server, "speakers");
  server->setDefaultSource("pipe_mic");
  std::printf("%s, %.0f s a run, %d rounds\n", server->name(), seconds, rounds);
  for (int round = 0; round < rounds; ++round) {
    for (bool shared : {true, false}) {
      if (!measure(*server, shared, seconds)) {
        std::fprintf(stderr, "a run could not record\n");
        return 2;
      }
    }
  }
  return 0;
}
