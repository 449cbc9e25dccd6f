// --echo-cancel on the simulated world and the manual clock: a microphone that hears what
// the tap records through an echo path (delayed, 10 dB weaker, coloured), far-end and
// near-end speech-like voices, and the program recording both sources on two channels, so
// that the microphone's part can be judged on its own. Each case is recorded with and
// without the option; the echo's energy in far-end-only stretches compares the two.
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "microphone/mic_fixture.h"
#include "platform/sim/speech_like.h"

namespace velmor {
namespace {

using platform::sim::AudioSegment;
using platform::sim::EchoPath;
using platform::sim::SimAudio;

constexpr platform::AudioObjectId kMic = 1;
constexpr platform::AudioObjectId kSpeakers = 50;
constexpr std::uint32_t kFarVoice = 7;
constexpr std::uint32_t kNearVoice = 3;

AudioSegment speech(std::uint32_t voice, double seconds) {
  return AudioSegment{AudioSegment::Kind::speech, 0, 1.0, seconds, voice};
}
AudioSegment silence(double seconds) { return AudioSegment{AudioSegment::Kind::silence, 0, 0, seconds, 0}; }

struct Stretch {
  double from, to;  // seconds of output
};

// One recording: what the world scripts, and the two channels that came out.
struct Recording {
  std::vector<float> mic, system;
  std::vector<nlohmann::json> events;
};

struct World {
  double rate = 16000;
  std::vector<AudioSegment> far;   // what the tap records
  std::vector<AudioSegment> near;  // the user, at the microphone
  EchoPath path;
  double seconds = 12;
  std::vector<std::pair<double, std::function<void(testing::SimTestPlatform&)>>> actions;
};

Recording record(const World& world, bool echoCancel) {
  testing::SimTestPlatform sim;
  platform::sim::SimDevice mic = testing::simMic(kMic, "Built-in Microphone", platform::kTransportBuiltIn);
  mic.audio = world.near;
  mic.echo = world.path;
  sim.world.addDevice(mic);
  sim.world.setDefaultInput(kMic);
  auto& system = sim.world.systemAudio();
  system.addOutputDevice(kSpeakers, "BuiltInSpeakerDevice");
  system.setDefaultOutput(kSpeakers);
  system.setDefaultSystemOutput(kSpeakers);
  system.setTapAudio(SimAudio{std::nullopt, 480, world.far});
  for (const auto& [at, action] : world.actions) {
    sim.world.schedule(platform::seconds(at), [&sim, action = action] { action(sim); });
  }

  std::vector<std::string> args{"/usr/bin/velmor-audio",
                                "--mic",
                                "default",
                                "--system",
                                "--channels",
                                "2",
                                "--rate",
                                std::to_string(static_cast<int>(world.rate))};
  if (echoCancel) args.emplace_back("--echo-cancel");
  try {
    runProgram(sim.platform, args);
  } catch (const testing::ExitCalled&) {
  }
  for (double t = 0; t < world.seconds; t += 0.1) sim.dispatch.advance(platform::seconds(0.1));

  Recording recording;
  const std::string bytes = sim.stdOut.bytes();
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    auto sample = [&](std::size_t at) {
      return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                          (static_cast<std::uint8_t>(bytes[at + 1]) << 8))) /
             32767.0f;
    };
    recording.mic.push_back(sample(i));
    recording.system.push_back(sample(i + 2));
  }
  recording.events = sim.stdErr.events();
  try {
    sim.signals.terminate();
  } catch (const testing::ExitCalled&) {
  }
  return recording;
}

double energy(const std::vector<float>& x, double rate, Stretch stretch) {
  const auto from = static_cast<std::size_t>(stretch.from * rate);
  const auto to = std::min(x.size(), static_cast<std::size_t>(stretch.to * rate));
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// Echo return loss enhancement over a stretch where only the far end speaks: the echo's
// energy in the microphone's part without the option over what is left of it with it.
double erleDb(const Recording& without, const Recording& with, double rate, Stretch stretch) {
  return 10 * std::log10(energy(without.mic, rate, stretch) / std::max(energy(with.mic, rate, stretch), 1e-12));
}

// The best correlation of the microphone's part with the near-end voice over a stretch,
// within 10 ms of alignment either way (the sources start within a frame of each other and
// the resampler delays a little), searched coarsely, then finely.
double nearCorrelation(const Recording& recording, const std::vector<AudioSegment>& near, double rate,
                       Stretch stretch) {
  const auto reach = static_cast<std::ptrdiff_t>(0.01 * rate);
  const auto from = static_cast<std::ptrdiff_t>(stretch.from * rate);
  const auto to =
      std::min(static_cast<std::ptrdiff_t>(recording.mic.size()), static_cast<std::ptrdiff_t>(stretch.to * rate));
  std::vector<double> voice(static_cast<std::size_t>(to - from + 2 * reach));  // from - reach on
  for (std::size_t i = 0; i < voice.size(); ++i) {
    voice[i] =
        platform::sim::scriptSample(near, static_cast<double>(from - reach + static_cast<std::ptrdiff_t>(i)) / rate);
  }
  auto correlation = [&](std::ptrdiff_t lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::ptrdiff_t i = from; i < to; ++i) {
      const double x = voice[static_cast<std::size_t>(i - lag - from + reach)];
      const double y = recording.mic[static_cast<std::size_t>(i)];
      xy += x * y, xx += x * x, yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1.0;
  };
  std::ptrdiff_t coarse = 0;
  for (std::ptrdiff_t lag = -reach; lag <= reach; lag += 8) {
    if (correlation(lag) > correlation(coarse)) coarse = lag;
  }
  double best = -1;
  for (std::ptrdiff_t lag = std::max(-reach, coarse - 8); lag <= std::min(reach, coarse + 8); ++lag) {
    best = std::max(best, correlation(lag));
  }
  return best;
}

// A room: 10 dB of loss and a short, coloured response.
EchoPath room(double delay) { return EchoPath{delay, 10, {0.6, 0.25, -0.1, 0.08, 0.04}}; }

struct ConversationCase {
  const char* name;
  double rate;
  double delay;
};

class EchoConversation : public ::testing::TestWithParam<ConversationCase> {};

// The far end alone (0-6 s), the user alone (6-9 s), both at once (9-12 s), the far end
// alone again (12-15 s).
TEST_P(EchoConversation, TheEchoGoesAndTheUserStays) {
  World world;
  world.rate = GetParam().rate;
  world.path = room(GetParam().delay);
  world.far = {speech(kFarVoice, 6), silence(3), speech(kFarVoice, 6)};
  world.near = {silence(6), speech(kNearVoice, 6), silence(3)};
  world.seconds = 15;
  const Recording without = record(world, false);
  const Recording with = record(world, true);
  ASSERT_GE(with.mic.size(), static_cast<std::size_t>(14.5 * world.rate));

  for (const auto& e : with.events) EXPECT_NE(e["type"], "error") << e.dump();
  EXPECT_GE(erleDb(without, with, world.rate, {2, 6}), 25);
  EXPECT_GE(erleDb(without, with, world.rate, {12.5, 14.5}), 25);
  EXPECT_GE(nearCorrelation(with, world.near, world.rate, {6.3, 9}), 0.95);
  // In double talk the user is still there, stronger than the echo left over.
  EXPECT_GE(nearCorrelation(with, world.near, world.rate, {9.5, 12}), 0.8);
  // System audio's channel is what the tap recorded, whatever the canceller does.
  EXPECT_EQ(with.system, without.system);
}

INSTANTIATE_TEST_SUITE_P(, EchoConversation,
                         ::testing::Values(ConversationCase{"At16kHz40ms", 16000, 0.04},
                                           ConversationCase{"At16kHz120ms", 16000, 0.12},
                                           ConversationCase{"At48kHz80ms", 48000, 0.08}),
                         [](const auto& param) { return std::string(param.param.name); });

struct DisturbanceCase {
  const char* name;
  double settled;  // seconds: when the disturbance is over
  std::vector<std::pair<double, std::function<void(testing::SimTestPlatform&)>>> actions;
};

class EchoDisturbance : public ::testing::TestWithParam<DisturbanceCase> {};

// The far end talks throughout; at 5 s something moves the echo against its reference.
// From 2 s after the disturbance settles the echo is gone again.
TEST_P(EchoDisturbance, TheCancellerFindsTheEchoAgainWithinTwoSeconds) {
  World world;
  world.path = room(0.06);
  world.far = {speech(kFarVoice, 13)};
  world.near = {silence(13)};
  world.seconds = 13;
  world.actions = GetParam().actions;
  const Recording without = record(world, false);
  const Recording with = record(world, true);
  EXPECT_GE(erleDb(without, with, world.rate, {2, 5}), 25);
  EXPECT_GE(erleDb(without, with, world.rate, {GetParam().settled + 2, 12.5}), 25);
}

INSTANTIATE_TEST_SUITE_P(
    , EchoDisturbance,
    ::testing::Values(
        DisturbanceCase{"DelayJumps60ms", 5.0, {{5.0, [](auto& sim) { sim.world.setEchoDelay(kMic, 0.12); }}}},
        // The tap stalls for a second: the mixer sends frames without system audio once
        // the microphone is 20 frames ahead.
        DisturbanceCase{"SystemAudioStalls",
                        6.0,
                        {{5.0, [](auto& sim) { sim.world.systemAudio().setTapIOStopped(true); }},
                         {6.0, [](auto& sim) { sim.world.systemAudio().setTapIOStopped(false); }}}},
        // The microphone fails and is restarted 0.4 s later: meanwhile frames go out
        // without it, and system audio's queue holds 20 frames when it comes back; left
        // there, system audio would go out 200 ms late, its echo 140 ms before it.
        DisturbanceCase{
            "MicrophoneRestarts", 5.5, {{5.0, [](auto& sim) { sim.world.postRuntimeError(std::nullopt); }}}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmor
