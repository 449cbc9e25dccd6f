/*
 * Drives microphone capture through the fixture's simulated devices: start resolves the --mic text
 * to a device, opens a capture session and reports a device event, or writes error events and
 * exits with status 1. A table of fallbacks checks which device each text ends up on and which
 * messages come before it, and a second table checks that each way a session can fail to build
 * gives its own message and leaves no session running. The last tests check that converted audio
 * reaches the output, and that stop ends delivery and makes later device notifications do nothing.
 */
#include <gtest/gtest.h>

#include "microphone/mic_fixture.h"

namespace velmor {
namespace {

using testing::ExitCalled;
using testing::MicFixture;
using testing::simMic;

using MicCaptureTest = MicFixture;

// uid-2 selects the USB headset of the two devices that addBuiltInAndUsb adds, and exactly one
// session ends up running.
TEST_F(MicCaptureTest, StartOpensTheChosenDeviceAndNamesIt) {
  addBuiltInAndUsb();
  makeMic("uid-2");
  mic->start();
  EXPECT_EQ(sim.stdErr.events(),
            (std::vector<nlohmann::json>{
                {{"type", "device"}, {"name", "USB Headset"}, {"uid", "uid-2"}, {"source", "mic"}}}));
  EXPECT_EQ(sim.world.sessionsRunning(), 1);
}

// No device was added, so start writes one error event and exits with status 1.
TEST_F(MicCaptureTest, NoMicrophoneAtAllEndsTheProcess) {
  makeMic("default");
  try {
    mic->start();
    FAIL() << "start returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(sim.stdErr.events(),
            (std::vector<nlohmann::json>{
                {{"type", "error"}, {"message", "Microphone could not start: no microphone is available"}}}));
}

// Each fallback names what is actually used, or says that nothing is: the system default
// is used only when there is one that the capture layer opens (a sound server's default may
// be an output's monitor, which is no microphone).
struct FallbackCase {
  const char* name;
  // The --mic text passed to makeMic.
  std::string text;
  void (*world)(platform::sim::SimWorld&);
  // The error messages expected before the outcome, in the order they are written.
  std::vector<std::string> messages;
  std::optional<std::string> opened;  // the device event's uid; none: the start is fatal
};

class MicFallbackTest : public MicFixture, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(MicFallbackTest, NamesWhatIsUsedOrThatNothingIs) {
  const FallbackCase& c = GetParam();
  c.world(sim.world);
  makeMic(c.text);
  // Stays empty when start returns instead of exiting.
  std::optional<int> status;
  try {
    mic->start();
  } catch (const ExitCalled& exit) {
    status = exit.status;
  }
  std::vector<nlohmann::json> expected;
  for (const auto& message : c.messages) expected.push_back({{"type", "error"}, {"message", message}});
  if (c.opened) {
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(sim.world.sessionsRunning(), 1);
  } else {
    EXPECT_EQ(status, 1);
    // A fatal case ends with the standard no-microphone error after its fallback messages.
    expected.push_back({{"type", "error"}, {"message", "Microphone could not start: no microphone is available"}});
  }
  auto events = sim.stdErr.events();
  // On success the device event comes last; it is checked and removed so that what remains must
  // equal the expected errors.
  if (c.opened) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "device");
    EXPECT_EQ(events.back()["uid"], *c.opened);
    events.pop_back();
  }
  EXPECT_EQ(events, expected);
}

void usbOnly(platform::sim::SimWorld& w) {
  w.addDevice(simMic(2, "USB Headset", platform::kTransportUsb));
  w.setDefaultInput(2);
}
// The server's default is no microphone (an output's monitor): the capture layer has none.
void usbWithoutDefault(platform::sim::SimWorld& w) {
  usbOnly(w);
  // The default input is still set, but the capture layer reports no default device, so falling
  // back to the default finds nothing.
  w.setNoDefaultCaptureDevice(true);
}
void withHidden(platform::sim::SimWorld& w) {
  auto hidden = simMic(3, "Aggregate", platform::kTransportVirtual);
  // The device is listed but cannot be opened by its uid.
  hidden.openableByUid = false;
  w.addDevice(hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MicFallbackTest,
    ::testing::Values(FallbackCase{"UnknownTakesTheBuiltIn",
                                   "usbmic",
                                   [](auto& w) {
                                     usbOnly(w);
                                     w.addDevice(simMic(1, "Built-in Microphone", platform::kTransportBuiltIn));
                                   },
                                   {"Microphone usbmic not found; using Built-in Microphone"},
                                   "uid-1"},
                      FallbackCase{"UnknownTakesTheDefault",
                                   "usbmic",
                                   usbOnly,
                                   {"Microphone usbmic not found; using the system default"},
                                   "uid-2"},
                      FallbackCase{"UnknownWithADefaultThatIsNoMicrophone",
                                   "usbmic",
                                   usbWithoutDefault,
                                   {"Microphone usbmic not found; no other microphone is available"},
                                   std::nullopt},
                      FallbackCase{"NoBuiltInAndNoDefault",
                                   "builtin",
                                   usbWithoutDefault,
                                   {"No built-in microphone found; no other microphone is available"},
                                   std::nullopt},
                      FallbackCase{"ListedButNotOpenableTakesTheDefault",
                                   "uid-3",
                                   [](auto& w) {
                                     usbOnly(w);
                                     withHidden(w);
                                   },
                                   {"Microphone Aggregate could not be opened; using the system default"},
                                   "uid-2"},
                      FallbackCase{"ListedButNotOpenableWithoutDefault",
                                   "uid-3",
                                   [](auto& w) {
                                     usbWithoutDefault(w);
                                     withHidden(w);
                                   },
                                   {"Microphone Aggregate could not be opened; no other microphone is available"},
                                   std::nullopt},
                      // The built-in device it would fall back to cannot be opened either: both say so.
                      FallbackCase{"TheBuiltInFallbackNotOpenable",
                                   "usbmic",
                                   [](auto& w) {
                                     usbOnly(w);
                                     auto builtin = simMic(1, "Built-in Microphone", platform::kTransportBuiltIn);
                                     builtin.openableByUid = false;
                                     w.addDevice(builtin);
                                   },
                                   {"Microphone usbmic not found; using the system default",
                                    "Microphone Built-in Microphone could not be opened; using the system default"},
                                   "uid-2"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct BuildFailure {
  const char* name;
  // Changes the simulated device before it is added to the world.
  void (*script)(platform::sim::SimDevice&);
  const char* message;
};

class MicBuildFailureTest : public MicFixture, public ::testing::WithParamInterface<BuildFailure> {};

TEST_P(MicBuildFailureTest, StartFailsWithTheErrorsDescription) {
  auto d = simMic(1, "Built-in Microphone", platform::kTransportBuiltIn);
  GetParam().script(d);
  sim.world.addDevice(d);
  sim.world.setDefaultInput(1);
  makeMic("default");
  // Start exits, its last event carries the case's message, and the failed build leaves no session
  // running.
  EXPECT_THROW(mic->start(), ExitCalled);
  EXPECT_EQ(sim.stdErr.events().back()["message"], GetParam().message);
  EXPECT_EQ(sim.world.sessionsRunning(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MicBuildFailureTest,
    ::testing::Values(BuildFailure{"InputCannotBeMade", [](auto& d) { d.inputFailures = 1; },
                                   "Microphone could not start: Built-in Microphone could not be opened for input"},
                      BuildFailure{"InputRefused", [](auto& d) { d.refuseInput = true; },
                                   "Microphone could not start: Built-in Microphone refused the capture session"},
                      BuildFailure{"OutputRefused", [](auto& d) { d.refuseOutput = true; },
                                   "Microphone could not start: the capture session took no audio output"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(MicCaptureTest, DeliversConvertedAudioToTheMixer) {
  addBuiltInAndUsb();
  makeMic("builtin");
  mic->start();
  advance(1.0);
  const auto samples = testing::pcmSamples(sim.stdOut.bytes());
  // One second of output must give at least 15000 samples.
  ASSERT_GE(samples.size(), 15000u);
  // A 0.5 sine: RMS 0.354 of full scale.
  double sum = 0;
  // Starts at sample 1000 so that the start of the stream is left out of the measurement.
  for (std::size_t i = 1000; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  // The samples are 16-bit, so dividing by 32767 gives full scale; a sine of amplitude A has RMS
  // A/√2, here 0.5/1.414 ≈ 0.354, with a tolerance of 0.005.
  EXPECT_NEAR(std::sqrt(sum / double(samples.size() - 1000)) / 32767.0, 0.5 / std::sqrt(2.0), 0.005);
}

TEST_F(MicCaptureTest, StopEndsDeliveryAndIgnoresLaterNotifications) {
  addBuiltInAndUsb();
  makeMic("default");
  mic->start();
  advance(0.2);
  mic->stop();
  const auto written = sim.stdOut.bytes().size();
  // A runtime error and an unplug after stop must not start a restart or write more audio.
  sim.world.postRuntimeError(std::nullopt);
  sim.world.unplug(1);
  advance(5);
  EXPECT_EQ(sim.stdOut.bytes().size(), written);
  EXPECT_EQ(sim.world.sessionsRunning(), 0);
  EXPECT_EQ(nonLevelEvents().size(), 1u);  // only the start's device event
  mic->stop();                             // stopping twice is harmless
}

}  // namespace
}  // namespace velmor
