// System audio as a desktop plays it, on both servers, with a microphone fed a tone in real
// time throughout: players on outputs that are not the default, on two outputs, moved
// between outputs, behind a loopback; every output gone for a while; an output suspended;
// and the microphone's latency, which system audio must never add to.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pulse/desktop_audio.h"
#include "support/audio_server.h"
#include "support/real_time.h"
#include "support/subprocess.h"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AudioServer;
using testing::PacedMicrophone;
using testing::Player;
using testing::ProcessOptions;
using testing::ProcessResult;

constexpr double kMicFrequency = 1000;
constexpr double kMicLevel = 0.25;

// A fresh server of the test's kind: two outputs, the first the default, and a microphone
// fed through a pipe.
class PulseDesktop : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  PulseDesktop() : server_(AudioServer::start(GetParam())) {
    server_->addSpeakers("speakers", "Speakers");
    server_->addSpeakers("headphones", "Headphones");
    server_->addMicrophone({"pipe_mic", "Pipe Mic", {}, true});
    testing::setDefaultSink(*server_, "speakers");
    server_->setDefaultSource("pipe_mic");
    wake("speakers");
    wake("headphones");
  }

  // On PulseAudio, a sink that renders in small blocks, as hardware does (see SinkWaker).
  void wake(const std::string& sink) {
    if (GetParam() == testing::ServerKind::pulseAudio)
      wakers_.push_back(std::make_unique<testing::SinkWaker>(*server_, sink));
  }

  // What one run gives: the output, its events, and when its bytes and the microphone's
  // clicks came.
  struct Take {
    ProcessResult result;
    std::vector<std::int16_t> samples;
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;  // when stdout held this many bytes
    std::vector<Clock::time_point> clicks;                            // when each click was written
    std::vector<std::int16_t> witnessed;         // the microphone as another recorder had it meanwhile
    std::vector<std::int16_t> monitorWitnessed;  // the scene's monitor, likewise
  };
  struct Scene {
    std::vector<std::string> args{"--mic", "pipe_mic", "--system"};
    std::map<std::string, std::string> env;
    // Done this many seconds after the microphone began, in order.
    std::vector<std::pair<double, std::function<void()>>> actions;
    double length = 6;    // SIGTERM this many seconds after the microphone began
    int clickEvery = 0;   // blocks of 10 ms between clicks; 0: none
    std::string monitor;  // a monitor for another recorder to record beside the program, if any
  };

  Take record(Scene scene) {
    Take take;
    std::optional<PacedMicrophone> microphone;
    std::optional<Clock::time_point> began;
    std::size_t next = 0;
    ProcessOptions options;
    options.args = scene.args;
    for (const auto& [k, v] : server_->clientEnvironment()) options.env[k] = v;
    for (const auto& [k, v] : scene.env) options.env[k] = v;
    options.timeout = std::chrono::seconds(60);
    // Another recorder of the microphone, from before the program starts to after it ends.
    testing::Witness witness(*server_, "pipe_mic");
    std::optional<testing::Witness> monitorWitness;
    if (!scene.monitor.empty()) monitorWitness.emplace(*server_, scene.monitor);
    options.signalWhen = [&](const std::string& out, const std::string& err) {
      const auto now = Clock::now();
      if (take.arrivals.empty() || take.arrivals.back().second != out.size())
        take.arrivals.emplace_back(now, out.size());
      if (!microphone && err.find(R"("type":"ready")") != std::string::npos) {
        microphone.emplace(server_->fifo("pipe_mic"), kMicFrequency, kMicLevel, scene.length + 5, scene.clickEvery);
        began = now;
      }
      if (!began) return 0;
      const double elapsed = std::chrono::duration<double>(now - *began).count();
      while (next < scene.actions.size() && scene.actions[next].first <= elapsed) scene.actions[next++].second();
      return elapsed >= scene.length ? SIGTERM : 0;
    };
    take.result = testing::runProcess(VELMOR_AUDIO_BINARY, options);
    take.witnessed = witness.stop();
    if (monitorWitness) take.monitorWitnessed = monitorWitness->stop();
    if (microphone) {
      take.clicks = microphone->clicks();
      microphone->stop();
    }
    EXPECT_FALSE(take.result.timedOut);
    EXPECT_EQ(next, scene.actions.size()) << "every action was done";
    take.samples = testing::pcmSamples(take.result.stdoutBytes);
    return take;
  }

  // The microphone's tone is in every frame of the output, whole or halved under system
  // audio, but where the server itself left it out (another recorder of the microphone
  // misses it there too: PipeWire's pipe source drops a few frames when a stream joins or
  // leaves its graph); one frame more a stretch, for where the stretches fall on the frames.
  static void expectMicrophoneThroughout(const Take& take) {
    const auto [missing, stretches] = testing::missingTone(take.samples, kMicFrequency);
    const auto [serverMissing, serverStretches] = testing::missingTone(take.witnessed, kMicFrequency);
    // A server also drops a stretch now and then for one recorder and not another (PipeWire
    // gives a recording a hole when its graph changes): three frames more are let pass. What
    // this guards against, system audio that runs ahead of the microphone by over 20 frames,
    // costs the microphone many more.
    EXPECT_LE(missing, serverMissing + serverStretches + 3)
        << "frames without the microphone; another recorder missed " << serverMissing << " in " << serverStretches
        << " stretches";
  }

  // The frames in which a tone is present, as the first and last frame of each stretch. A
  // break of one or two frames is no gap but a glitch: a loaded machine (the suite runs two
  // servers at once, under sanitizers too) or the server itself (a player draining its last
  // buffer) makes those now and then; under ThreadSanitizer longer ones too (real_time.h).
  static std::vector<std::pair<std::size_t, std::size_t>> stretches(const std::vector<std::int16_t>& samples,
                                                                    double frequency, double above) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    const auto frames = testing::frameAmplitudes(samples, {frequency});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i][0] <= above) continue;
      if (!found.empty() && found.back().second + 3 + testing::kSlowMachineGlitchFrames >= i) {
        found.back().second = i;
      } else {
        found.emplace_back(i, i);
      }
    }
    return found;
  }

  static std::string describe(const std::vector<std::pair<std::size_t, std::size_t>>& stretches) {
    std::string text;
    for (const auto& [first, last] : stretches) {
      text.append(" frames ").append(std::to_string(first)).append("-").append(std::to_string(last));
    }
    return text;
  }

  // The mean amplitude of a tone in the frames well inside its stretch, and how many of
  // those frames are more than 0.02 off `level` (a loaded machine may cost a few frames a
  // glitch; a tone heard twice is off in all of them).
  static std::pair<double, int> levelInside(const std::vector<std::int16_t>& samples, double frequency,
                                            std::pair<std::size_t, std::size_t> stretch, double level) {
    const auto frames = testing::frameAmplitudes(samples, {frequency});
    double sum = 0;
    int count = 0, off = 0;
    for (std::size_t i = stretch.first + 5; i + 5 <= stretch.second; ++i) {
      sum += frames[i][0];
      off += std::abs(frames[i][0] - level) > 0.02;
      ++count;
    }
    return {count ? sum / count : 0, off};
  }

  // The microphone's latency for each click: from its write to the read that brought it.
  static std::vector<double> clickLatencies(const Take& take, double fromSeconds, double toSeconds) {
    std::vector<double> latencies;
    if (take.clicks.empty()) return latencies;
    const auto began = take.clicks.front();
    for (std::size_t at = 0; at < take.samples.size(); ++at) {
      if (take.samples[at] < 16000) continue;
      const std::size_t bytes = 2 * (at + 1);
      const auto arrival =
          std::find_if(take.arrivals.begin(), take.arrivals.end(), [&](const auto& a) { return a.second >= bytes; });
      if (arrival == take.arrivals.end()) break;
      // The click written last before it came out: clicks are half a second apart, and any
      // latency is shorter than that.
      const auto written = std::find_if(take.clicks.rbegin(), take.clicks.rend(),
                                        [&](const auto& click) { return click <= arrival->first; });
      if (written != take.clicks.rend()) {
        const double when = std::chrono::duration<double>(*written - began).count();
        if (when >= fromSeconds && when < toSeconds) {
          latencies.push_back(std::chrono::duration<double, std::milli>(arrival->first - *written).count());
        }
      }
      at += 1600;  // past this click
    }
    return latencies;
  }

  static double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  std::unique_ptr<AudioServer> server_;
  AudioServer& server = *server_;
  std::vector<std::unique_ptr<testing::SinkWaker>> wakers_;
};

INSTANTIATE_TEST_SUITE_P(, PulseDesktop, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

// One player on the headphones, which are not the default; then a second on the speakers.
// Each tone is there at its own level, and where both play, both are.
TEST_P(PulseDesktop, PlayersOnAnyOutputAreHeardAtTheirLevels) {
  std::optional<Player> headphones, speakers;
  Scene scene;
  scene.actions = {{0.5, [&] { headphones.emplace(server, "headphones", 500, 0.3, 5); }},
                   {2.5, [&] { speakers.emplace(server, "speakers", 700, 0.3, 3); }}};
  const Take take = record(scene);
  headphones.reset();
  speakers.reset();
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  expectMicrophoneThroughout(take);
  for (double frequency : {500.0, 700.0}) {
    SCOPED_TRACE(frequency);
    const auto heard = stretches(take.samples, frequency, 0.15);
    ASSERT_EQ(heard.size(), 1u) << "heard once, without a gap:" << describe(heard);
    const auto [level, off] = levelInside(take.samples, frequency, heard.front(), 0.3);
    EXPECT_NEAR(level, 0.3, 0.01);
    EXPECT_LE(off, 6);
  }
  // Where both play, each is whole beside the other.
  const auto both = testing::frameAmplitudes(take.samples, {500, 700});
  int together = 0;
  for (const auto& frame : both) together += frame[0] > 0.28 && frame[1] > 0.28;
  EXPECT_GT(together, 150);
}

// A player moved from the speakers to the headphones goes on being heard, with at most one
// short gap.
TEST_P(PulseDesktop, APlayerMovedToAnotherOutputGoesOn) {
  std::optional<Player> player;
  Scene scene;
  scene.actions = {{0.3, [&] { player.emplace(server, "speakers", 500, 0.3, 6); }},
                   {3.0, [&] {
                      const long long index = player->waitForStream(server);
                      server.pactl({"move-sink-input", std::to_string(index), "headphones"});
                    }}};
  const Take take = record(scene);
  player.reset();
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  expectMicrophoneThroughout(take);
  const auto heard = stretches(take.samples, 500, 0.15);
  ASSERT_FALSE(heard.empty());
  ASSERT_LE(heard.size(), 2u) << "at most one gap:" << describe(heard);
  std::size_t gap = 0;
  if (heard.size() == 2) gap = heard[1].first - heard[0].second - 1;
  std::cout << server.name() << ": the move left a gap of " << gap * 10 << " ms\n";
  EXPECT_LE(gap, 20u) << "frames of 10 ms";
  EXPECT_GT(heard.back().second - heard.front().first, 400u) << "heard on after the move";
}

// A virtual output looped into the speakers, and a player on it: the tone reaches the
// speakers through the loopback, and is heard once, at its level, with no echo of itself.
TEST_P(PulseDesktop, SoundThroughALoopbackIsHeardOnce) {
  server.addSpeakers("virtual", "Virtual");
  wake("virtual");
  server.pactl({"load-module", "module-loopback", "source=virtual.monitor", "sink=speakers", "latency_msec=60"});
  std::optional<Player> player;
  Scene scene;
  scene.length = 5;
  scene.actions = {{0.5, [&] { player.emplace(server, "virtual", 500, 0.3, 3); }}};
  const Take take = record(scene);
  player.reset();
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  expectMicrophoneThroughout(take);
  const auto heard = stretches(take.samples, 500, 0.15);
  ASSERT_EQ(heard.size(), 1u);
  const auto [level, off] = levelInside(take.samples, 500, heard.front(), 0.3);
  EXPECT_NEAR(level, 0.3, 0.01) << "twice heard, it would be louder or beat";
  EXPECT_LE(off, 6);
  // Three seconds long: a second copy 60 ms late would make it longer.
  EXPECT_NEAR(static_cast<double>(heard.front().second - heard.front().first + 1), 300, 4);
}

// Every output goes for two seconds; then one comes back with a player. The microphone never
// stops, the program never ends, and the player is heard within a second.
TEST_P(PulseDesktop, AMomentWithoutAnyOutputEndsNothing) {
  std::optional<Player> player;
  Scene scene;
  scene.length = 7;
  scene.actions = {{1.0,
                    [&] {
                      testing::removeSink(server, "speakers");
                      testing::removeSink(server, "headphones");
                    }},
                   {3.0, [&] {
                      wakers_.clear();
                      server.addSpeakers("speakers", "Speakers");
                      wake("speakers");
                      player.emplace(server, "speakers", 500, 0.3, 3);
                    }}};
  Take take = record(scene);
  player.reset();
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  for (const auto& event : take.result.events()) EXPECT_NE(event.value("type", ""), "error") << event.dump();
  expectMicrophoneThroughout(take);
  // The player is heard within a second of coming back: the output as a whole keeps the
  // clock's pace, so the output's position tells the time.
  const auto heard = stretches(take.samples, 500, 0.15);
  ASSERT_FALSE(heard.empty()) << "the player was never heard";
  const auto frames = testing::frameAmplitudes(take.samples, {kMicFrequency});
  const auto micBegan = static_cast<std::size_t>(
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f[0] > 0.05; }) - frames.begin());
  EXPECT_LT(heard.front().first, micBegan + 300 + 100) << "frames of 10 ms after the microphone began";
}

// The speakers, with a player on them, suspended for three seconds: the microphone goes on
// throughout, and once they resume, what plays on them is heard again wherever another
// recorder of their monitor hears it. (PulseAudio resumes the player, and a second one is
// heard. PipeWire 0.3.65 leaves the suspended sink silent for every recorder and every
// player, old or new: there, only the microphone and the program's going on are shown.)
TEST_P(PulseDesktop, ASuspendedOutputComesBack) {
  std::optional<Player> player, later;
  Scene scene;
  scene.length = 7;
  scene.monitor = "speakers.monitor";
  scene.actions = {{0.3, [&] { player.emplace(server, "speakers", 500, 0.3, 8); }},
                   {2.0,
                    [&] {
                      server.pactl({"suspend-sink", "speakers", "1"});
                    }},
                   {5.0,
                    [&] {
                      server.pactl({"suspend-sink", "speakers", "0"});
                    }},
                   {5.3, [&] { later.emplace(server, "speakers", 700, 0.3, 3); }}};
  const Take take = record(scene);
  player.reset();
  later.reset();
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  expectMicrophoneThroughout(take);
  const auto frames = testing::frameAmplitudes(take.samples, {kMicFrequency, 500, 700});
  const auto micBegan = static_cast<std::size_t>(
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f[0] > 0.05; }) - frames.begin());
  auto heardIn = [&](std::size_t tone, std::size_t from, std::size_t to) {
    int count = 0;
    for (std::size_t i = micBegan + from; i < std::min(frames.size(), micBegan + to); ++i)
      count += frames[i][tone] > 0.28;
    return count;
  };
  EXPECT_GT(heardIn(1, 100, 190), 80) << "frames with the player before the suspension";
  // The last second of each, well after the resume, by tone: what the other recorder heard
  // there, the program heard too.
  auto lastSecond = [](const std::vector<std::int16_t>& samples, std::size_t tone) {
    const auto amplitudes = testing::frameAmplitudes(samples, {500, 700});
    int count = 0;
    for (std::size_t i = amplitudes.size() > 100 ? amplitudes.size() - 100 : 0; i + 10 < amplitudes.size(); ++i) {
      count += amplitudes[i][tone] > 0.28;
    }
    return count;
  };
  std::vector<int> afterResume{lastSecond(take.monitorWitnessed, 0), lastSecond(take.monitorWitnessed, 1)};
  std::cout << server.name() << ": in the last second another recorder heard the first player in " << afterResume[0]
            << " frames, the second in " << afterResume[1] << "\n";
  for (std::size_t tone = 0; tone < 2; ++tone) {
    if (afterResume[tone] > 30) {
      EXPECT_GT(lastSecond(take.samples, tone), 80) << "frames of the last second, tone " << tone;
    }
  }
  if (GetParam() == testing::ServerKind::pulseAudio) {
    EXPECT_GT(afterResume[0], 30);
    EXPECT_GT(afterResume[1], 30);
  }
}

// With nothing playing, the microphone comes out as soon with system audio as without it (give
// or take two of PipeWire's 21 ms cycles; the fault was system audio holding it 0.2 s).
TEST_P(PulseDesktop, SystemAudioAddsNothingToTheMicrophonesLatency) {
  std::map<bool, double> latency;
  for (bool withSystem : {false, true}) {
    Scene scene;
    scene.length = 6;
    scene.clickEvery = 50;
    if (!withSystem) scene.args = {"--mic", "pipe_mic"};
    const Take take = record(scene);
    EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
    const auto latencies = clickLatencies(take, 1.0, 6.0);
    EXPECT_GE(latencies.size(), 8u);
    latency[withSystem] = median(latencies);
  }
  std::cout << server.name() << ": the microphone's median latency " << latency[false] << " ms alone, " << latency[true]
            << " ms with system audio\n";
  EXPECT_LE(latency[true], latency[false] + 50);
}

// Every record stream of the program (the microphone's, the tap's monitors, the screen path's
// monitor) keeps PipeWire's graph in cycles of 1024 frames: the graph runs in cycles of the
// shortest fragment any recorder of its PulseAudio server asks for (its "node.latency"), and
// 10 ms fragments made the whole desktop run in 256-frame cycles for this one client. No
// longer than 2048 either: a sound must still reach standard output within 50 ms.
TEST_P(PulseDesktop, RecordStreamsKeepPipeWiresGraphInCyclesOf1024Frames) {
  if (GetParam() != testing::ServerKind::pipeWire) GTEST_SKIP() << "PulseAudio runs no graph in cycles";
  for (const char* path : {"tap", "screen"}) {
    SCOPED_TRACE(path);
    Scene scene;
    scene.length = 2.5;
    if (std::string(path) == "screen") scene.env = {{"VELMOR_SYSTEM_AUDIO", "screen"}};
    nlohmann::json outputs;
    scene.actions = {{1.5, [&] { outputs = server.pactlJson({"list", "source-outputs"}); }}};
    const Take take = record(scene);
    EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
    std::map<std::string, int> streams;  // by media name
    for (const auto& output : outputs) {
      const auto& properties = output.at("properties");
      const std::string name = properties.value("media.name", "");
      if (name != "velmor-audio microphone" && name != "Velmor system audio") continue;
      ++streams[name];
      const std::string latency = properties.value("node.latency", "");
      SCOPED_TRACE(name + ": node.latency " + latency);
      const auto slash = latency.find('/');
      ASSERT_NE(slash, std::string::npos);
      const double frames = std::stod(latency.substr(0, slash));
      const double rate = std::stod(latency.substr(slash + 1));
      EXPECT_GE(frames / rate * 48000, 1024);
      EXPECT_LT(frames / rate * 48000, 2048);
    }
    EXPECT_EQ(streams["velmor-audio microphone"], 1) << outputs.dump();
    EXPECT_GE(streams["Velmor system audio"], 1) << outputs.dump();
  }
}

// The screen path restarts on a new default output; afterwards the microphone comes out as
// soon as it did before (give or take two of PipeWire's 21 ms cycles).
TEST_P(PulseDesktop, TheMicrophoneIsAsSoonAfterAScreenRestartAsBefore) {
  Scene scene;
  scene.env = {{"VELMOR_SYSTEM_AUDIO", "screen"}};
  scene.length = 9;
  scene.clickEvery = 50;
  scene.actions = {{4.0, [&] { server.pactl({"set-default-sink", "headphones"}); }}};
  const Take take = record(scene);
  EXPECT_EQ(take.result.status, 0) << take.result.stderrBytes;
  EXPECT_NE(take.result.stderrBytes.find(R"("event":"restarted")"), std::string::npos) << take.result.stderrBytes;
  const double before = median(clickLatencies(take, 1.0, 4.0));
  const double after = median(clickLatencies(take, 6.0, 9.0));
  std::cout << server.name() << ": the microphone's median latency " << before << " ms before the restart, " << after
            << " ms after it\n";
  ASSERT_GT(before, 0);
  ASSERT_GT(after, 0);
  EXPECT_LE(after, before + 50);
}

}  // namespace
}  // namespace velmor
