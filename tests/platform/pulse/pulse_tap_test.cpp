// The system-audio tap's platform calls against a private server: the server as the one
// output, which changes only when the connection is lost (and listeners hear of that, not of
// default sinks), the tap's format, a tap that runs with no output at all, and the build's
// failures with the server's own statuses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pulse/def.h>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pulse/desktop_audio.h"
#include "platform/pulse/pulse_platform.h"
#include "support/audio_server.h"
#include "support/memory_platform.h"
#include "systemtap/system_audio_tap.h"

namespace velmor {
namespace {

using platform::DefaultDeviceProperty;
using platform::SampleType;
using platform::StreamDescription;
using testing::AudioServer;

// The server's own description of a source's format ("float32le 2ch 48000Hz") as the
// program's PCM says it.
StreamDescription described(const std::string& sampleSpec) {
  StreamDescription d;
  char format[32] = {};
  unsigned channels = 0, rate = 0;
  if (std::sscanf(sampleSpec.c_str(), "%31s %uch %uHz", format, &channels, &rate) != 3) return d;
  const std::string f = format;
  d.sampleRate = rate;
  d.channelsPerFrame = channels;
  d.interleaved = true;
  d.type = f == "float32le" ? SampleType::floatingPoint : SampleType::signedInteger;
  d.bitsPerChannel = f == "s16le" ? 16 : f == "s24le" ? 24 : 32;
  return d;
}

// The pulse platform on a private server of the test's kind, with the program's event
// channel and mixer writing to memory: two sinks in different formats, the first the
// default, and a microphone.
class PulseTap : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  explicit PulseTap(bool withSinks = true) : server_(AudioServer::start(GetParam())) {
    if (withSinks) {
      server_->pactl(
          {"load-module", "module-null-sink", "sink_name=speakers", "format=float32le", "rate=48000", "channels=2"});
      server_->pactl(
          {"load-module", "module-null-sink", "sink_name=headset", "format=s16le", "rate=44100", "channels=1"});
      setDefaultSink("speakers");
    }
    server_->addMicrophone({"mic", "Mic", {}});
    server_->setDefaultSource("mic");
  }
  ~PulseTap() override {
    activeTap_.set(nullptr);
    pulse_.reset();
    unsetenv("PULSE_SERVER");
  }

  static std::unique_ptr<platform::pulse::PulsePlatform> platformOn(const AudioServer& server) {
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    return std::make_unique<platform::pulse::PulsePlatform>();
  }

  std::string defaultSink() const {
    std::string sink = server_->pactl({"get-default-sink"});
    while (!sink.empty() && sink.back() == '\n') sink.pop_back();
    return sink;
  }
  // PipeWire's session manager settles a default a moment later.
  void setDefaultSink(const std::string& sink) {
    server_->pactl({"set-default-sink", sink});
    for (int i = 0; i < 1000 && defaultSink() != sink; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(defaultSink(), sink);
  }
  // What the server says about a source.
  nlohmann::json source(const std::string& name) const {
    for (const auto& entry : server_->pactlJson({"list", "sources"})) {
      if (entry.at("name") == name) return entry;
    }
    return nullptr;
  }

  platform::SystemAudioHardware& hardware() { return pulse_->platform().systemAudio; }
  TapContext context() {
    return TapContext{pulse_->platform().dispatch, hardware(), environment_, control_, mixer_, 16000};
  }
  std::int64_t sinkObject(const std::string& name) {
    for (const auto& sink : server_->pactlJson({"list", "sinks"})) {
      if (sink.at("name") == name) return sink.at("index").get<std::int64_t>() + 1;
    }
    return -1;
  }

  std::unique_ptr<AudioServer> server_;
  // Made before the devices, but it reaches the server only on first use.
  std::unique_ptr<platform::pulse::PulsePlatform> pulse_ = platformOn(*server_);
  testing::MemoryOutput stdout_, stderr_;
  testing::ThrowingExit process_;
  testing::MapEnvironment environment_;
  ControlChannel control_{pulse_->platform().dispatch, stderr_, process_};
  Mixer mixer_{16000, false, true, stdout_, control_};
  ActiveTap activeTap_;
};

INSTANTIATE_TEST_SUITE_P(, PulseTap, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

TEST_P(PulseTap, TheServerIsTheOneOutputAndTheDefaultSinkGivesTheTapsFormat) {
  auto& hw = hardware();
  ASSERT_TRUE(hw.tapsAvailable());
  const auto output = hw.defaultOutputDevice();
  const auto systemOutput = hw.defaultSystemOutputDevice();
  ASSERT_TRUE(output.ok());
  ASSERT_TRUE(systemOutput.ok());
  EXPECT_NE(output.value(), 0u);
  EXPECT_EQ(systemOutput.value(), output.value());
  EXPECT_FALSE(hw.outputDeviceUID(output.value()).valueOr("").empty());
  EXPECT_FALSE(hw.outputDeviceUID(0).ok());
  EXPECT_FALSE(hw.outputDeviceUID(output.value() + 1).ok());
  // Another default sink is the same output.
  setDefaultSink("headset");
  EXPECT_EQ(hw.defaultOutputDevice().valueOr(0), output.value());
  setDefaultSink("speakers");

  // A tap takes the rate and channels of the default sink's monitor, in float.
  auto inFloat = [](StreamDescription d) {
    d.type = SampleType::floatingPoint;
    d.bitsPerChannel = 32;
    return d;
  };
  // PipeWire's PulseAudio server tells each client of a new default through that client's own
  // view of the graph, a moment after the fresh connection of pactl sees it (a second or more
  // on a loaded machine): the format is read until it is the expected one, for 5 s at most.
  auto settledFormat = [&hw](platform::AudioObjectId tap, const StreamDescription& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    StreamDescription format = hw.tapFormat(tap).valueOr({});
    while (!(format == expected) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      format = hw.tapFormat(tap).valueOr({});
    }
    return format;
  };
  const auto tap = hw.createProcessTap(platform::TapDescription{{}, "A-UUID", false});
  ASSERT_TRUE(tap.ok());
  const auto speakersFormat = inFloat(described(source("speakers.monitor").at("sample_specification")));
  EXPECT_EQ(settledFormat(tap.value(), speakersFormat), speakersFormat);
  setDefaultSink("headset");
  const auto other = hw.createProcessTap(platform::TapDescription{{}, "B-UUID", false});
  ASSERT_TRUE(other.ok());
  const auto headsetFormat = inFloat(described(source("headset.monitor").at("sample_specification")));
  EXPECT_NE(headsetFormat, speakersFormat) << "the test needs outputs of two formats";
  EXPECT_EQ(settledFormat(other.value(), headsetFormat), headsetFormat);
  EXPECT_TRUE(hw.destroyProcessTap(tap.value()).ok());
  EXPECT_TRUE(hw.destroyProcessTap(other.value()).ok());
  EXPECT_FALSE(hw.destroyProcessTap(other.value()).ok());
}

// Listeners hear nothing of default sinks coming and going: the tap follows them. They hear
// of a lost connection, after which the server is another output.
TEST_P(PulseTap, ListenersHearOfALostConnectionAndNotOfDefaultSinks) {
  ASSERT_EQ(startSystemTap(context(), activeTap_), std::nullopt);
  const auto tap = activeTap_.get();
  ASSERT_NE(tap, nullptr);
  const auto built = tap->builtOutput();
  EXPECT_NE(built, 0u);

  auto queue = pulse_->platform().dispatch.makeSerialQueue("test.listeners");
  auto told = std::make_shared<std::atomic<int>>(0);
  for (auto property : {DefaultDeviceProperty::output, DefaultDeviceProperty::systemOutput}) {
    ASSERT_TRUE(hardware()
                    .addDefaultDeviceListener(property, queue,
                                              [told, queue = queue.get()] {
                                                EXPECT_TRUE(queue->isCurrent());
                                                ++*told;
                                              })
                    .ok());
  }
  setDefaultSink("headset");
  setDefaultSink("speakers");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(told->load(), 0);
  EXPECT_EQ(hardware().defaultOutputDevice().valueOr(0), built);

  server_->restart();
  for (int i = 0; i < 500 && told->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(told->load(), 2);
  const auto after = hardware().defaultOutputDevice();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after.value(), built);
  stopSystemTap(activeTap_);
}

class PulseTapWithoutSinks : public PulseTap {
 protected:
  PulseTapWithoutSinks() : PulseTap(false) {}
};

INSTANTIATE_TEST_SUITE_P(, PulseTapWithoutSinks, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

// No output at all is no reason to fail: the tap starts, records nothing, and delivers
// silence at the clock's pace; when an output comes and something plays on it, it is heard.
TEST_P(PulseTapWithoutSinks, ATapWithoutAnyOutputDeliversSilenceAtTheClocksPaceUntilOneComes) {
  ASSERT_EQ(startSystemTap(context(), activeTap_), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto silent = testing::pcmSamples(stdout_.bytes());
  // The clock's pace, give or take its start and a fill period.
  EXPECT_NEAR(static_cast<double>(silent.size()), seconds * 16000, 1600);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](std::int16_t v) { return v == 0; }));
  EXPECT_TRUE(server_->pactlJson({"list", "source-outputs"}).empty()) << "nothing to record, nothing recorded";

  server_->pactl({"load-module", "module-null-sink", "sink_name=speakers"});
  // A PulseAudio null sink renders like hardware only when woken (see SinkWaker).
  std::optional<testing::SinkWaker> waker;
  if (GetParam() == testing::ServerKind::pulseAudio) waker.emplace(*server_, "speakers");
  server_->pactl({"upload-sample", testing::writeToneWav(server_->dir() + "/tone.wav", 500, 0.5, 48000), "tone"});
  server_->pactl({"play-sample", "tone", "speakers"});
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  stopSystemTap(activeTap_);
  const auto samples = testing::pcmSamples(stdout_.bytes());
  double loudest = 0;
  for (std::size_t at = silent.size(); at + 1600 <= samples.size(); at += 800) {
    loudest = std::max(loudest, testing::amplitudeAt(samples, at, 1600, 500));
  }
  EXPECT_NEAR(loudest, 0.5, 0.02);
}

TEST(PulseTapNoServer, TheTapCannotBeMadeWithTheServersStatus) {
  setenv("PULSE_SERVER", "unix:/nonexistent/velmor/native", 1);
  {
    platform::pulse::PulsePlatform pulse;
    testing::MemoryOutput out, err;
    testing::ThrowingExit process;
    testing::MapEnvironment environment;
    ControlChannel control(pulse.platform().dispatch, err, process);
    Mixer mixer(16000, false, true, out, control);
    ActiveTap activeTap;
    const auto result = startSystemTap(
        TapContext{pulse.platform().dispatch, pulse.platform().systemAudio, environment, control, mixer, 16000},
        activeTap);
    EXPECT_EQ(result, "the audio tap could not be made (" + std::to_string(PA_ERR_CONNECTIONREFUSED) + ")");
  }
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace velmor
