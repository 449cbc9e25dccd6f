// The entry point in-process, on the manual clock: start-up, modes and the shutdown paths.
#include "app/entry.h"

#include <gtest/gtest.h>

#include "microphone/mic_fixture.h"

namespace velmor {
namespace {

using testing::ExitCalled;

// Runs the entry point in-process on the simulated platform, where an exit throws ExitCalled so
// that the test can read its status.
struct EntryTest : ::testing::Test {
  testing::SimTestPlatform sim;

  // Returns the status carried by ExitCalled, or -1 when runProgram returns without exiting, a
  // value no test expects.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/velmor-audio");
    try {
      runProgram(sim.platform, args);
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    return -1;
  }
  // Runs one of the manual signal handlers the same way, giving its exit status or -1.
  int signal(const std::function<void()>& handler) {
    try {
      handler();
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    return -1;
  }
};

// SIGTERM, and the parent's end, which is met the same way.
class EntryShutdownTest : public EntryTest,
                          public ::testing::WithParamInterface<std::function<void()> testing::ManualSignals::*> {};

TEST_P(EntryShutdownTest, StopsTheMicrophoneBeforeExitingZero) {
  // A built-in microphone made the default input, so that "--mic default" finds it.
  sim.world.addDevice(testing::simMic(1, "Built-in Microphone", platform::kTransportBuiltIn));
  sim.world.setDefaultInput(1);
  // The manual main loop returns at once, so the entry leaves with status 0 right after "ready".
  EXPECT_EQ(run({"--mic", "default"}), 0);
  // The caught exit leaves the session running, so whatever stops it later can only be the
  // shutdown handler.
  EXPECT_EQ(sim.world.sessionsRunning(), 1);
  EXPECT_EQ(signal(sim.signals.*GetParam()), 0);
  EXPECT_EQ(sim.world.sessionsRunning(), 0);
  const auto events = sim.stdErr.events();
  ASSERT_EQ(events.size(), 2u);  // nothing emitted on shutdown
  EXPECT_EQ(events[0]["type"], "device");
  EXPECT_EQ(events[1], (nlohmann::json{{"type", "ready"}}));
}

INSTANTIATE_TEST_SUITE_P(, EntryShutdownTest,
                         ::testing::Values(&testing::ManualSignals::terminate, &testing::ManualSignals::parentGone),
                         [](const auto& testCase) {
                           // Member pointers are compared, since the test name must come from
                           // which handler is under test.
                           return testCase.param == &testing::ManualSignals::terminate ? std::string("Sigterm")
                                                                                       : std::string("ParentGone");
                         });

// SIGTERM stops the microphone and destroys the tap; the screen-capture stream is asked to
// stop and not waited for.
TEST_F(EntryTest, SigtermStopsWhicheverSystemAudioSourceRuns) {
  auto& system = sim.world.systemAudio();
  // The same device is both default outputs, so supervision sees no change while the tap runs.
  system.addOutputDevice(50, "BuiltInSpeakerDevice");
  system.setDefaultOutput(50);
  system.setDefaultSystemOutput(50);
  system.setDisplays({platform::Display{1, "Built-in Display"}});
  sim.world.addDevice(testing::simMic(1, "Built-in Microphone", platform::kTransportBuiltIn));
  sim.world.setDefaultInput(1);

  EXPECT_EQ(run({"--mic", "default", "--system"}), 0);
  // The tap path is taken by default, and devicesRunning counts its private device.
  EXPECT_EQ(system.counts().devicesRunning, 1);
  EXPECT_EQ(signal(sim.signals.terminate), 0);
  EXPECT_EQ(sim.world.sessionsRunning(), 0);
  EXPECT_EQ(system.counts().tapsAlive, 0);
  EXPECT_EQ(system.counts().aggregatesAlive, 0);

  // The second run uses the same world and switches system audio to the screen-capture stream.
  sim.environment.values["VELMOR_SYSTEM_AUDIO"] = "screen";
  EXPECT_EQ(run({"--system"}), 0);
  // The stream starts on dispatched tasks, which must settle before it counts as running.
  ASSERT_TRUE(sim.dispatch.settleTasks());
  EXPECT_EQ(system.counts().streamsRunning, 1);
  EXPECT_EQ(signal(sim.signals.terminate), 0);
  // Exactly one stop request, and the simulation then shows no stream running.
  EXPECT_EQ(system.counts().stopCalls, 1);
  EXPECT_EQ(system.counts().streamsRunning, 0);
}

TEST_F(EntryTest, SigintExitsAtOnceLeavingTheSessionAsItIs) {
  sim.world.addDevice(testing::simMic(1, "Built-in Microphone", platform::kTransportBuiltIn));
  sim.world.setDefaultInput(1);
  EXPECT_EQ(run({"--mic", "default"}), 0);
  EXPECT_EQ(signal(sim.signals.interrupt), 0);
  // Unlike SIGTERM, SIGINT exits without stopping anything, and nothing more is written.
  EXPECT_EQ(sim.world.sessionsRunning(), 1);
  EXPECT_EQ(sim.stdErr.events().size(), 2u);
}

TEST_F(EntryTest, AMicrophoneThatCannotStartPreventsReadyAndSystemAudio) {
  // No device was added, so the microphone fails first, its error is the only event, and neither
  // the tap nor "ready" follows.
  EXPECT_EQ(run({"--mic", "default", "--system"}), 1);
  EXPECT_EQ(sim.stdErr.events(),
            (std::vector<nlohmann::json>{
                {{"type", "error"}, {"message", "Microphone could not start: no microphone is available"}}}));
}

struct RateCase {
  const char* rate;
  const char* message;
};

class EntryRateTest : public EntryTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EntryRateTest, CaptureRefusesARateItCannotFrame) {
  EXPECT_EQ(run({"--system", "--rate", GetParam().rate}), 1);
  EXPECT_EQ(sim.stdErr.events(), (std::vector<nlohmann::json>{{{"type", "error"}, {"message", GetParam().message}}}));
  EXPECT_TRUE(sim.stdOut.writes().empty());
}

// Accepted rates lie from 100 to 768000 Hz inclusive, so 99.99 and 768000.4 are both refused; the
// message echoes the parsed number, which is why "1e7" comes back as "1e+07".
INSTANTIATE_TEST_SUITE_P(
    Table, EntryRateTest,
    ::testing::Values(RateCase{"99", "Unsupported capture rate 99: --rate must be between 100 and 768000 Hz"},
                      RateCase{"-16000", "Unsupported capture rate -16000: --rate must be between 100 and 768000 Hz"},
                      RateCase{"nan", "Unsupported capture rate nan: --rate must be between 100 and 768000 Hz"},
                      RateCase{"inf", "Unsupported capture rate inf: --rate must be between 100 and 768000 Hz"},
                      RateCase{"1e7", "Unsupported capture rate 1e+07: --rate must be between 100 and 768000 Hz"},
                      RateCase{"768000.4",
                               "Unsupported capture rate 768000.4: --rate must be between 100 and 768000 Hz"},
                      RateCase{"99.99", "Unsupported capture rate 99.99: --rate must be between 100 and 768000 Hz"}));

TEST_F(EntryTest, ExtremeRatesThatFrameAreAccepted) {
  // A tap that builds at once: its pauses would wait on this thread's clock.
  auto& system = sim.world.systemAudio();
  system.addOutputDevice(50, "BuiltInSpeakerDevice");
  system.setDefaultOutput(50);
  system.setDefaultSystemOutput(50);
  // The upper bound itself is accepted and reaches "ready".
  EXPECT_EQ(run({"--system", "--rate", "768000"}), 0);
  EXPECT_EQ(sim.stdErr.events().back(), (nlohmann::json{{"type", "ready"}}));
}

}  // namespace
}  // namespace velmor
