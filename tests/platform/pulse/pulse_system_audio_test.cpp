// The shipped binary recording what a private server plays, as the meeting app runs it: a
// tone played into the default sink comes out whole, beside the microphone; a change of
// the default sink ends the tap's process with status 75; the screen-capture path follows
// the default sink across changes and removals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include "platform/pulse/desktop_audio.h"
#include "support/audio_server.h"
#include "support/real_time.h"
#include "support/subprocess.h"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;
using testing::amplitudeAt;
using testing::AudioServer;
using testing::PacedMicrophone;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::removeSink;
using testing::setDefaultSink;
using testing::toneExtent;
using testing::Tones;

// A fresh server of the test's kind with two outputs, the first the default, and a
// microphone fed through a pipe.
class PulseSystemAudio : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  PulseSystemAudio() : server_(AudioServer::start(GetParam())) {
    server_->addSpeakers("speakers", "Speakers");
    server_->addSpeakers("headphones", "Headphones");
    server_->addMicrophone({"pipe_mic", "Pipe Mic", {}, true});
    setDefaultSink(*server_, "speakers");
    server_->setDefaultSource("pipe_mic");
    // On PulseAudio, sinks that render in small blocks, as hardware does (see SinkWaker).
    if (GetParam() == testing::ServerKind::pulseAudio) {
      for (const char* sink : {"speakers", "headphones"}) {
        wakers_.push_back(std::make_unique<testing::SinkWaker>(*server_, sink));
      }
    }
  }
  std::unique_ptr<AudioServer> server_;
  AudioServer& server = *server_;
  std::vector<std::unique_ptr<testing::SinkWaker>> wakers_;
};

INSTANTIATE_TEST_SUITE_P(, PulseSystemAudio, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

std::string audioBinary() { return VELMOR_AUDIO_BINARY; }

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

ProcessResult runAudio(const AudioServer& server, std::vector<std::string> args,
                       std::function<int(const std::string&, const std::string&)> signalWhen,
                       std::map<std::string, std::string> env = {}) {
  ProcessOptions options;
  options.args = std::move(args);
  for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
  for (const auto& [k, v] : env) options.env[k] = v;
  options.signalWhen = std::move(signalWhen);
  options.timeout = std::chrono::seconds(40);
  return runProcess(audioBinary(), options);
}

// SIGTERM once `seconds` and two more have passed since the mark. System audio comes at the
// clock's pace whether or not anything plays, so the audio after the mark says nothing of
// when a tone has come: an idle null sink of PulseAudio's renders what plays into it only
// when its long idle sleep ends, up to two seconds later.
class StopAfter {
 public:
  explicit StopAfter(double seconds) : seconds_(seconds) {}
  void mark(std::size_t outBytes) {
    markBytes_ = outBytes;
    markTime_ = Clock::now();
  }
  bool marked() const { return markTime_.has_value(); }
  std::size_t markSample() const { return markBytes_ / 2; }
  int operator()(const std::string&) {
    if (!markTime_) return 0;
    return Clock::now() - *markTime_ > std::chrono::duration<double>(seconds_ + 2) ? SIGTERM : 0;
  }

 private:
  double seconds_;
  std::size_t markBytes_ = 0;
  std::optional<Clock::time_point> markTime_;
};

nlohmann::json ourStreams(const AudioServer& server, const std::string& mediaName) {
  nlohmann::json found = nlohmann::json::array();
  for (const auto& output : server.pactlJson({"list", "source-outputs"})) {
    if (output.at("properties").value("media.name", "") == mediaName) found.push_back(output);
  }
  return found;
}

TEST_P(PulseSystemAudio, AToneIntoTheDefaultSinkComesOutAtTheCaptureRateUnchanged) {
  Tones tones{server};
  tones.upload("tone", 440, 0.5, 48000);
  nlohmann::json streams;
  StopAfter stop(2.0);
  const ProcessResult result = runAudio(server, {"--system"}, [&](const std::string& out, const std::string& err) {
    if (!stop.marked() && has(err, R"("type":"ready")")) {
      // The default sink's monitor is being connected to as "ready" comes: a moment later it is.
      for (int i = 0; i < 100; ++i) {
        streams = ourStreams(server, "Velmor system audio");
        if (streams.size() == 1 && streams[0].at("source").get<long long>() != PA_INVALID_INDEX) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      tones.play("tone", "speakers");
      stop.mark(out.size());
    }
    return stop(out);
  });
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.events().at(0),
            (nlohmann::json{{"type", "device"}, {"name", "system audio"}, {"source", "system"}, {"via", "tap"}}));

  // One stream, on the default sink's monitor (recorded whether or not anything plays, so that
  // a sound is heard from its first moment), with no media role.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].at("properties").contains("media.role")) << streams[0].dump();
  std::optional<long long> monitor;
  for (const auto& source : server.pactlJson({"list", "sources"})) {
    if (source.at("name") == "speakers.monitor") monitor = source.at("index").get<long long>();
  }
  EXPECT_EQ(streams[0].at("source").get<long long>(), monitor.value_or(-1));

  const auto samples = testing::pcmSamples(result.stdoutBytes);
  const auto [first, last] = toneExtent(samples);
  ASSERT_LT(first, last);
  // One second at 16 kHz, give or take the resampler's edges.
  EXPECT_NEAR(static_cast<double>(last - first), 16000, 320);
  const std::vector<std::int16_t> middle(samples.begin() + first + 1600, samples.begin() + last - 1600);
  double sum = 0;
  for (double s : middle) sum += (s / 32767.0) * (s / 32767.0);
  EXPECT_NEAR(10 * std::log10(sum / static_cast<double>(middle.size())), 20 * std::log10(0.5 / std::numbers::sqrt2),
              0.1);
  EXPECT_NEAR(amplitudeAt(middle, 0, middle.size() / 400 * 400, 440), 0.5, 0.01);
}

// Cycles of a tone, counted with hysteresis: silence and a resampler's faint edges count none.
std::size_t cycles(const std::vector<std::int16_t>& samples) {
  std::size_t count = 0;
  bool low = false;
  for (const std::int16_t s : samples) {
    if (s < -1600) low = true;
    if (low && s > 1600) {
      ++count;
      low = false;
    }
  }
  return count;
}

// The phase of a frequency in a stretch, measured against absolute sample time, in degrees.
double phaseAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count, double frequency,
               double rate = 16000) {
  double re = 0, im = 0;
  for (std::size_t n = from; n < from + count; ++n) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    re += samples[n] * std::cos(phase);
    im -= samples[n] * std::sin(phase);
  }
  return std::atan2(im, re) * 180 / std::numbers::pi;
}

// How often a steady tone's phase jumps by more than 5 degrees from one 10 ms step to the
// next, between `first` and `last`: each place where audio was cut or inserted.
int phaseJumps(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t last, double frequency,
               double rate) {
  const auto step = static_cast<std::size_t>(rate / 100);
  int jumps = 0;
  double previous = phaseAt(samples, first + 2 * step, 2 * step, frequency, rate);
  for (std::size_t at = first + 2 * step; at + 4 * step < last; at += step) {
    const double phase = phaseAt(samples, at, 2 * step, frequency, rate);
    if (std::abs(std::remainder(phase - previous, 360.0)) > 5) ++jumps;
    previous = phase;
  }
  return jumps;
}

// Records the default sink's monitor with parec for as long as it lives: what the server
// itself delivers, to compare with.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const AudioServer& server, const std::string& monitor)
      : thread_([this, &server, monitor] {
          ProcessOptions options;
          options.args = {
              "-d", monitor, "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=10"};
          for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
          options.timeout = std::chrono::seconds(60);
          options.signalWhen = [this](const std::string&, const std::string&) {
            return finished_.load() ? SIGTERM : 0;
          };
          result_ = testing::runProcess("/usr/bin/parec", options);
        }) {
    // Recording once its stream exists.
    for (int i = 0; i < 200 && server.pactlJson({"list", "source-outputs"}).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~MonitorRecorder() { stop(); }
  std::vector<std::int16_t> stop() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
    return testing::pcmSamples(result_.stdoutBytes);
  }

 private:
  std::atomic<bool> finished_{false};
  ProcessResult result_;
  std::thread thread_;
};

// A tone of known length, counted against what the monitor itself delivered to another
// recorder at the same time: every cycle comes out once, and its phase runs on without a
// jump (at 1025 Hz, one sample lost or repeated turns it by 23 degrees).
TEST_P(PulseSystemAudio, NoSampleIsLostOrRepeatedBetweenTheMonitorAndStandardOutput) {
  Tones tones{server};
  tones.upload("tone", 1025, 0.5, 96000);  // two seconds
  MonitorRecorder reference(server, "speakers.monitor");
  StopAfter stop(3.0);
  const ProcessResult result = runAudio(server, {"--system"}, [&](const std::string& out, const std::string& err) {
    if (!stop.marked() && has(err, R"("type":"ready")")) {
      tones.play("tone", "speakers");
      stop.mark(out.size());
    }
    return stop(out);
  });
  const auto monitor = reference.stop();
  EXPECT_EQ(result.status, 0);

  const auto samples = testing::pcmSamples(result.stdoutBytes);
  const std::size_t delivered = cycles(monitor);
  EXPECT_NEAR(static_cast<double>(delivered), 2050, 25);  // the server may cut a few at the start
  // Within one cycle: where the server cut the tone in mid-cycle, the resampled edge may
  // reach the threshold once more or less. A lost or repeated fragment is many cycles.
  EXPECT_NEAR(static_cast<double>(cycles(samples)), static_cast<double>(delivered), 1);
  const auto [first, last] = toneExtent(samples);
  ASSERT_LT(first + 1600, last);
  const double expectedPhase = phaseAt(samples, first + 320, 320, 1025);
  for (std::size_t at = first + 320; at + 640 < last; at += 160) {
    const double turn = std::remainder(phaseAt(samples, at, 320, 1025) - expectedPhase, 360.0);
    ASSERT_NEAR(turn, 0, 5) << "at sample " << at;
  }
}

// A parent that stops reading for 6 s: the pipe takes 2 s, standard output keeps the newest
// 2 s and drops the rest, so memory stays flat, and the parent is told once; whichever path
// records is never held back and drops nothing; the audio after the stall runs on from where
// dropping stopped, with no jump in the tone's phase but where the audio was dropped.
TEST_P(PulseSystemAudio, AStalledParentLosesTheOldestSystemAudioAndNothingElse) {
  struct Path {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Path paths[] = {{"tap", {}}, {"screen", {{"VELMOR_SYSTEM_AUDIO", "screen"}}}};
  Tones tones{server};
  tones.upload("tone", 1025, 0.5, 48000 * 12);
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ProcessOptions options;
    options.args = {"--system"};
    for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
    for (const auto& [k, v] : path.env) options.env[k] = v;
    options.stdoutStall = ProcessOptions::Stall{std::chrono::milliseconds(2000), std::chrono::milliseconds(6000)};
    options.timeout = std::chrono::seconds(40);
    std::optional<Clock::time_point> played;
    options.signalWhen = [&](const std::string&, const std::string& err) {
      if (!played && has(err, R"("type":"ready")")) {
        tones.play("tone", "speakers");
        played = Clock::now();
      }
      return played && Clock::now() - *played > std::chrono::milliseconds(10500) ? SIGTERM : 0;
    };
    MonitorRecorder reference(server, "speakers.monitor");
    const ProcessResult result = testing::runProcess(audioBinary(), options);
    const auto monitor = reference.stop();
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.timedOut);
    const nlohmann::json dropped{{"type", "error"}, {"message", "Audio dropped: standard output is not being read"}};
    const auto events = result.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), dropped), 1) << result.stderrBytes;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "error"; }), 1)
        << result.stderrBytes;
    const auto samples = testing::pcmSamples(result.stdoutBytes);
    const auto [first, last] = toneExtent(samples);
    ASSERT_LT(first + 16000, last);
    // About 10.5 s played: at least a second of the stall's audio went, and the 2 s held
    // came out after it.
    EXPECT_LT(last - first, 16000u * 19 / 2) << (last - first);
    EXPECT_GT(last - first, 16000u * 4) << (last - first);
    // Continuous but where it was dropped, and where the server itself cut (a server without
    // real-time scheduling on a busy machine misses a cycle now and then: another recorder of
    // the same monitor sees those cuts too). A cut of a whole number of the tone's periods
    // shows no jump, so the loss itself is shown by the length above.
    const auto [monitorFirst, monitorLast] = toneExtent(monitor, 480);
    ASSERT_LT(monitorFirst, monitorLast);
    const int serverCuts = phaseJumps(monitor, monitorFirst, monitorLast, 1025, 48000);
    EXPECT_LE(phaseJumps(samples, first, last, 1025, 16000), serverCuts + 3)
        << "the audio is continuous but where it was dropped; the server itself cut " << serverCuts << " times";
  }
}

// The microphone's tone and the system's are both in the mix; the microphone is halved
// while the system audio is louder than 0.01 RMS, and whole when it is silent.
TEST_P(PulseSystemAudio, MicrophoneAndSystemAudioAreMixedWithTheMicrophoneHalvedUnderSound) {
  Tones tones{server};
  // Whole cycles of both in every 20 ms, so that one does not leak into the other's measure.
  tones.upload("tone", 500, 0.5, 72000);  // 1.5 s
  std::optional<PacedMicrophone> microphone;
  bool played = false;
  nlohmann::json micStreams;
  testing::Witness witness(server, "pipe_mic");
  const ProcessResult result =
      runAudio(server, {"--mic", "pipe_mic", "--system"}, [&](const std::string& out, const std::string& err) {
        if (!microphone && has(err, R"("type":"ready")")) microphone.emplace(server.fifo("pipe_mic"), 1000, 0.25, 5);
        if (microphone && !played && out.size() > 2 * 16000) {
          micStreams = ourStreams(server, "velmor-audio microphone");
          tones.play("tone", "speakers");
          played = true;
        }
        return microphone && microphone->done() ? SIGTERM : 0;
      });
  microphone.reset();
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(micStreams.size(), 1u);
  EXPECT_FALSE(micStreams[0].at("properties").contains("media.role")) << micStreams[0].dump();

  // Each 10 ms frame judged on its own, as the mixer makes it: the microphone is whole where
  // the system audio is silent, halved where it plays, and there throughout, from the first
  // frame after it began to the last before it ended; at either edge of the system's tone
  // (a frame with part of it) the microphone is there, halved or not. A frame the server
  // itself left the microphone out of (another recorder misses it there too: PipeWire's pipe
  // source drops a few frames when a stream joins its graph) is not the mix's fault: such
  // stretches, with a frame on either side, and three frames more, are let pass.
  const auto samples = testing::pcmSamples(result.stdoutBytes);
  const auto frames = testing::frameAmplitudes(samples, {1000, 500});
  std::size_t firstMic = frames.size(), lastMic = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i][0] > 0.05) {
      firstMic = std::min(firstMic, i);
      lastMic = i;
    }
  }
  ASSERT_LT(firstMic + 100, lastMic);
  int mixed = 0, alone = 0, off = 0;
  std::string offFrames;
  for (std::size_t i = firstMic + 1; i < lastMic; ++i) {
    const double mic = frames[i][0], system = frames[i][1];
    bool right = mic > 0.1;
    if (system > 0.48) {
      ++mixed;
      right = std::abs(mic - 0.125) <= 0.01;
    } else if (system < 0.005) {
      ++alone;
      right = std::abs(mic - 0.25) <= 0.01;
    }
    if (!right && ++off <= 10) offFrames.append(" ").append(std::to_string(i)).append(":").append(std::to_string(mic));
  }
  const auto [serverMissing, serverStretches] = testing::missingTone(witness.stop(), 1000);
  EXPECT_LE(off, serverMissing + 2 * serverStretches + 3)
      << "frames where the microphone is not at its level:" << offFrames << "; another recorder missed "
      << serverMissing << " in " << serverStretches << " stretches";
  EXPECT_GT(mixed, 100) << alone;  // more than a second of both
  EXPECT_GT(alone, 100) << mixed;
}

// --channels 2: the microphone's tone on the left, whole, and the played tone on the right,
// each without a trace of the other, in writes of 640 bytes.
TEST_P(PulseSystemAudio, TwoChannelsCarryTheMicrophoneLeftAndWhatPlaysRightEachAlone) {
  Tones tones{server};
  tones.upload("tone", 500, 0.5, 72000);  // 1.5 s
  std::optional<PacedMicrophone> microphone;
  bool played = false;
  const ProcessResult result = runAudio(server, {"--mic", "pipe_mic", "--system", "--channels", "2"},
                                        [&](const std::string& out, const std::string& err) {
                                          if (!microphone && has(err, R"("type":"ready")")) {
                                            microphone.emplace(server.fifo("pipe_mic"), 1000, 0.25, 5);
                                          }
                                          if (microphone && !played && out.size() > 4 * 16000) {
                                            tones.play("tone", "speakers");
                                            played = true;
                                          }
                                          return microphone && microphone->done() ? SIGTERM : 0;
                                        });
  microphone.reset();
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.stdoutBytes.size() % 640, 0u);
  const auto samples = testing::pcmSamples(result.stdoutBytes);
  std::vector<std::int16_t> left, right;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    left.push_back(samples[i]);
    right.push_back(samples[i + 1]);
  }
  const auto leftFrames = testing::frameAmplitudes(left, {1000, 500});
  const auto rightFrames = testing::frameAmplitudes(right, {1000, 500});
  int micWhole = 0, toneRight = 0, leaks = 0;
  for (std::size_t i = 0; i < leftFrames.size(); ++i) {
    if (std::abs(leftFrames[i][0] - 0.25) <= 0.01) ++micWhole;  // never halved: nothing is summed
    if (std::abs(rightFrames[i][1] - 0.5) <= 0.01) ++toneRight;
    // Where a side carries its own tone whole, or nothing of it, nothing of the other's is
    // there; a frame in which a tone starts or stops is no whole cycle of either and is let be.
    const bool leftSettled = std::abs(leftFrames[i][0] - 0.25) <= 0.01 || leftFrames[i][0] < 0.002;
    const bool rightSettled = std::abs(rightFrames[i][1] - 0.5) <= 0.01 || rightFrames[i][1] < 0.002;
    if ((leftSettled && leftFrames[i][1] > 0.005) || (rightSettled && rightFrames[i][0] > 0.005)) ++leaks;
  }
  EXPECT_GT(micWhole, 300);   // of about 5 s of it
  EXPECT_GT(toneRight, 100);  // of 1.5 s
  // One side carrying the other's source would show in every frame where both tones play
  // (about 150). A short break in a side's own tone (a few samples missing or filled in)
  // spreads a little of it into the other's band in that one frame: seen once in twenty runs.
  EXPECT_LE(leaks, 2);
}

// The tap records whatever output the desktop plays on: a new default sink changes nothing
// but where its clock comes from. A player that follows the default (it chose no sink) is
// moved by the server and heard on, with at most one short gap, and nothing ends.
TEST_P(PulseSystemAudio, ANewDefaultSinkIsFollowedWithoutAReopen) {
  std::optional<testing::Player> player;
  std::optional<Clock::time_point> started, changed;
  std::size_t changedAt = 0;
  const ProcessResult result = runAudio(server, {"--system"}, [&](const std::string& out, const std::string& err) {
    if (!player && has(err, R"("type":"ready")")) {
      player.emplace(server, "", 700, 0.4, 8);
      started = Clock::now();
    }
    if (started && !changed && Clock::now() - *started > std::chrono::milliseconds(3000)) {
      setDefaultSink(server, "headphones");
      changed = Clock::now();
      changedAt = out.size() / 2;
    }
    return changed && Clock::now() - *changed > std::chrono::milliseconds(2500) ? SIGTERM : 0;
  });
  player.reset();
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  ASSERT_FALSE(result.timedOut);
  for (const auto& e : result.events()) EXPECT_NE(e.value("event", ""), "reopen") << e.dump();
  const auto frames = testing::frameAmplitudes(testing::pcmSamples(result.stdoutBytes), {700});
  std::size_t first = frames.size(), last = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i][0] > 0.3) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, changedAt / 160) << "heard before the change";
  ASSERT_GT(last, changedAt / 160 + 100) << "heard a second after it";
  int gaps = 0;
  std::size_t longest = 0, run = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (frames[i][0] < 0.3) {
      if (++run == testing::kSlowMachineGlitchFrames + 1) ++gaps;
      longest = std::max(longest, run);
    } else {
      run = 0;
      // At its level, but where a gap cuts into a frame.
      if (i > first && i < last && frames[i - 1][0] > 0.3 && frames[i + 1][0] > 0.3) {
        EXPECT_NEAR(frames[i][0], 0.4, 0.02) << "frame " << i;
      }
    }
  }
  // Under ThreadSanitizer, breaks shorter than a glitch are not counted (real_time.h).
  std::cout << server.name() << ": " << gaps << " gap(s) across the change, the longest " << longest * 10 << " ms\n";
  EXPECT_LE(gaps, 1);
  EXPECT_LE(longest, 30u) << "frames of 10 ms";
}

// The screen-capture path records the default sink: when that changes, or the sink it
// records goes away, it stops, restarts on the new default and records that.
TEST_P(PulseSystemAudio, TheScreenPathFollowsTheDefaultSinkAcrossChangesAndRemovals) {
  Tones tones{server};
  tones.upload("high", 880, 0.5, 48000);
  tones.upload("low", 330, 0.5, 48000);
  enum class Step { waiting, changed, playedOnHeadphones, removed, playedOnSpeakers } step = Step::waiting;
  std::size_t restarts = 0;
  std::size_t highAt = 0, lowAt = 0;
  StopAfter heard(1.5);  // the first tone, before the removal
  StopAfter stop(1.5);
  const ProcessResult result = runAudio(server, {"--system"},
                                        [&](const std::string& out, const std::string& err) {
                                          restarts = 0;
                                          for (std::size_t at = err.find("\"restarted\""); at != std::string::npos;
                                               at = err.find("\"restarted\"", at + 1)) {
                                            ++restarts;
                                          }
                                          switch (step) {
                                            case Step::waiting:
                                              if (has(err, R"("via":"screen")")) {
                                                server.pactl({"set-default-sink", "headphones"});
                                                step = Step::changed;
                                              }
                                              break;
                                            case Step::changed:
                                              if (restarts == 1) {
                                                highAt = out.size() / 2;
                                                tones.play("high", "headphones");
                                                heard.mark(out.size());
                                                step = Step::playedOnHeadphones;
                                              }
                                              break;
                                            case Step::playedOnHeadphones:
                                              if (heard(out)) {
                                                removeSink(server, "headphones");
                                                step = Step::removed;
                                              }
                                              break;
                                            case Step::removed:
                                              if (restarts == 2) {
                                                lowAt = out.size() / 2;
                                                tones.play("low", "speakers");
                                                stop.mark(out.size());
                                                step = Step::playedOnSpeakers;
                                              }
                                              break;
                                            case Step::playedOnSpeakers: return stop(out);
                                          }
                                          return 0;
                                        },
                                        {{"VELMOR_SYSTEM_AUDIO", "screen"}});
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.timedOut) << result.stderrBytes;
  std::vector<nlohmann::json> events;
  for (const auto& e : result.events()) {
    if (e["type"] != "level" && e["type"] != "ready") events.push_back(e);
  }
  const nlohmann::json screen{{"type", "device"}, {"name", "system audio"}, {"source", "system"}, {"via", "screen"}};
  auto restartedEvent = [&](int count) {
    auto e = screen;
    e["event"] = "restarted";
    e["restarts"] = count;
    return e;
  };
  auto stoppedEvent = [](const std::string& reason) {
    return nlohmann::json{{"type", "device"}, {"name", "system audio"}, {"event", "stopped"}, {"reason", reason}};
  };
  ASSERT_EQ(events.size(), 5u) << result.stderrBytes;
  EXPECT_EQ(events[0], screen);
  EXPECT_EQ(events[1], stoppedEvent("the default output changed"));
  EXPECT_EQ(events[2], restartedEvent(1));
  EXPECT_EQ(events[3]["event"], "stopped");
  EXPECT_EQ(events[4], restartedEvent(2));

  // Each tone came from the sink that was the default when it played.
  const auto samples = testing::pcmSamples(result.stdoutBytes);
  auto strongest = [&](std::size_t from, double frequency) {
    double best = 0;
    for (std::size_t at = from; at + 1600 <= std::min(samples.size(), from + 24000); at += 800) {
      best = std::max(best, amplitudeAt(samples, at, 1600, frequency));
    }
    return best;
  };
  // The stream asks the server for one channel, so the server folds the stereo sink down:
  // PulseAudio averages the channels, PipeWire adds them at -3 dB each (its default), which
  // leaves a tone played alike on both channels 3 dB louder.
  const double level = GetParam() == testing::ServerKind::pipeWire ? 0.5 * std::numbers::sqrt2 : 0.5;
  EXPECT_NEAR(strongest(highAt, 880), level, 0.02);
  EXPECT_NEAR(strongest(lowAt, 330), level, 0.02);
}

// The server drops the screen path's stream: it stops with the server's reason and restarts.
TEST_P(PulseSystemAudio, TheScreenPathRestartsAfterTheServerKillsItsStream) {
  bool killed = false;
  const ProcessResult result = runAudio(server, {"--system"},
                                        [&](const std::string&, const std::string& err) {
                                          if (!killed && has(err, R"("via":"screen")")) {
                                            const auto ours = ourStreams(server, "Velmor system audio");
                                            if (ours.size() != 1) return 0;
                                            server.killSourceOutput(ours[0].at("index").get<long long>());
                                            killed = true;
                                          }
                                          return has(err, R"("event":"restarted")") ? SIGTERM : 0;
                                        },
                                        {{"VELMOR_SYSTEM_AUDIO", "screen"}});
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.timedOut) << result.stderrBytes;
  std::vector<nlohmann::json> events;
  for (const auto& e : result.events()) {
    if (e["type"] == "device") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 3u) << result.stderrBytes;
  EXPECT_EQ(
      events[1],
      (nlohmann::json{
          {"type", "device"}, {"name", "system audio"}, {"event", "stopped"}, {"reason", pa_strerror(PA_ERR_KILLED)}}));
  EXPECT_EQ(events[2]["event"], "restarted");
  EXPECT_EQ(events[2]["restarts"], 1);
}

}  // namespace
}  // namespace velmor
