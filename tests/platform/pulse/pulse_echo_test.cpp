// --echo-cancel and --channels 2 on both real servers, as a meeting runs: far-end speech
// (espeak-ng's, spoken at test time) played into the default output, and a paced microphone
// that carries it back 10 dB weaker and a little later than the program records it, then
// the user's own words. The microphone's channel is judged by the echo left in it and by what
// an offline recogniser (pocketsphinx, English model, a grammar of spelling-alphabet words)
// hears in it, turn by turn: the far end's turn, where only the echo can be heard, and the
// user's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_audio.h"
#include "support/audio_server.h"
#include "support/subprocess.h"

namespace velmor {
namespace {

using SteadyClock = std::chrono::steady_clock;
using testing::AudioServer;
using testing::ProcessOptions;
using testing::ProcessResult;

const char* const kFarWords =
    "alpha victor sierra delta bravo romeo mike quebec alpha victor sierra delta charlie oscar lima papa tango golf "
    "november uniform";
const char* const kNearWords = "hotel kilo whiskey yankee";
const char* const kGrammar =
    "#JSGF V1.0;\ngrammar words;\npublic <words> = ( alpha | bravo | charlie | delta | echo | foxtrot | golf | hotel "
    "| india | juliet | kilo | lima | mike | november | oscar | papa | quebec | romeo | sierra | tango | uniform | "
    "victor | whiskey | yankee | zulu )* ;\n";

std::string run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = testing::runProcess(program, options);
  EXPECT_EQ(result.status, 0) << program << ": " << result.stderrBytes;
  return result.stdoutBytes;
}

// Speech of `words` as mono 16-bit samples at `rate`, and as a WAV file beside them.
std::vector<std::int16_t> speak(const std::string& dir, const std::string& name, const std::string& words, int rate) {
  std::string text = words;
  std::replace(text.begin(), text.end(), ' ', ',');  // a pause after each word, as one spells
  const std::string spoken = dir + "/" + name + "-espeak.wav", wav = dir + "/" + name + ".wav";
  run("/usr/bin/espeak-ng", {"-v", "en-us", "-s", "160", "-w", spoken, text});
  // No dither: the same words give the same samples every time.
  run("/usr/bin/sox", {"-D", spoken, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed", wav});
  const std::string raw = run("/usr/bin/sox", {wav, "-t", "raw", "-"});
  std::vector<std::int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

std::string writeWav(const std::string& path, const std::vector<std::int16_t>& samples, int rate) {
  const std::string raw = path + ".raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  run("/usr/bin/sox", {"-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c", "1", raw, path});
  return path;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// What the recogniser hears in a 16 kHz WAV file, as words.
std::vector<std::string> recognise(const std::string& dir, const std::string& wav) {
  const std::string grammar = dir + "/words.gram";
  std::ofstream(grammar) << kGrammar;
  const std::string out =
      run("/usr/bin/pocketsphinx_continuous", {"-infile", wav, "-jsgf", grammar, "-logfn", "/dev/null"});
  return wordsOf(out);
}

// Words to substitute, insert or delete to turn `heard` into `said`.
std::size_t wordErrors(const std::vector<std::string>& heard, const std::vector<std::string>& said) {
  std::vector<std::size_t> row(said.size() + 1);
  for (std::size_t j = 0; j <= said.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= heard.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (heard[i - 1] == said[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[said.size()];
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The microphone: 48 kHz mono 16-bit into its pipe, 10 ms a block, in real time. From the
// moment the far end is heard (in the program's system-audio channel), it hears it `delay`
// later through a short, coloured, 10 dB path; the near end's words start `nearAfter` after
// that moment. (Timed from the output rather than from the play request, so that a server
// slow to render, on a loaded machine, never puts the echo before its sound.)
class EchoingMicrophone {
 public:
  EchoingMicrophone(std::string fifo, const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& near,
                    double delay, double nearAfter, double seconds)
      : thread_([this, fifo = std::move(fifo), &far, &near, delay, nearAfter, seconds] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          const auto start = SteadyClock::now();
          auto sampleOf = [](const std::vector<std::int16_t>& x, double at) {
            const auto i = static_cast<std::ptrdiff_t>(std::floor(at * 48000));
            return i < 0 || i >= static_cast<std::ptrdiff_t>(x.size()) ? 0.0 : x[static_cast<std::size_t>(i)] / 32767.0;
          };
          for (int block = 0; block < static_cast<int>(seconds * 100) && !stop_; ++block) {
            std::string bytes;
            const std::optional<SteadyClock::time_point> played = playedAt();
            for (int i = 0; i < 480; ++i) {
              const auto now = start + std::chrono::microseconds(static_cast<long>((block * 480 + i) / 0.048));
              double x = 0;
              if (played) {
                const double since = std::chrono::duration<double>(now - *played).count();
                x = 0.316 * (0.7 * sampleOf(far, since - delay) + 0.3 * sampleOf(far, since - delay - 0.0004)) +
                    sampleOf(near, since - nearAfter);
              }
              const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767)));
              bytes.push_back(static_cast<char>(v & 0xff));
              bytes.push_back(static_cast<char>(v >> 8));
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (block + 1)));
            if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
          }
          close(fd);
          done_ = true;
        }) {}
  ~EchoingMicrophone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void farStarted() {
    std::lock_guard lock(mutex_);
    played_ = SteadyClock::now();
  }
  bool done() const { return done_; }

 private:
  std::optional<SteadyClock::time_point> playedAt() {
    std::lock_guard lock(mutex_);
    return played_;
  }
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> played_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Stereo {
  std::vector<std::int16_t> mic, system;
};

class PulseEcho : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  PulseEcho() : server_(AudioServer::start(GetParam())) {
    server_->addSpeakers("speakers", "Speakers");
    server_->addMicrophone({"pipe_mic", "Pipe Mic", {}, true});
    testing::setDefaultSink(*server_, "speakers");
    server_->setDefaultSource("pipe_mic");
    if (GetParam() == testing::ServerKind::pulseAudio) {
      waker_ = std::make_unique<testing::SinkWaker>(*server_, "speakers");
    }
  }

  // One recording: the far end uploaded to the server's sample cache and played once system
  // audio flows, the microphone echoing it.
  Stereo record(bool echoCancel, const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& near) {
    std::optional<EchoingMicrophone> microphone;
    bool played = false, heard = false;
    std::size_t looked = 0;  // bytes of standard output looked at for the far end
    ProcessOptions options;
    options.args = {"--mic", "pipe_mic", "--system", "--channels", "2"};
    if (echoCancel) options.args.emplace_back("--echo-cancel");
    for (const auto& [k, v] : server_->clientEnvironment()) options.env[k] = v;
    options.timeout = std::chrono::seconds(60);
    options.signalWhen = [&](const std::string& out, const std::string& err) {
      if (!microphone && err.find(R"("type":"ready")") != std::string::npos) {
        microphone.emplace(server_->fifo("pipe_mic"), far, near, kEchoDelay, kNearAfter, kNearAfter + 6.5);
      }
      if (microphone && !played && out.size() > 4 * 16000) {  // a second of both
        server_->pactl({"play-sample", "far", "speakers"});
        played = true;
        looked = out.size() - out.size() % 640;
      }
      for (; played && !heard && looked + 640 <= out.size(); looked += 640) {
        double sum = 0;
        for (std::size_t i = looked + 2; i < looked + 640; i += 4) {
          const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(out[i]) |
                                                   (static_cast<std::uint8_t>(out[i + 1]) << 8));
          sum += double(v) * v;
        }
        if (std::sqrt(sum / 160) > 0.02 * 32767) {
          microphone->farStarted();
          heard = true;
        }
      }
      return microphone && microphone->done() ? SIGTERM : 0;
    };
    const ProcessResult result = testing::runProcess(VELMOR_AUDIO_BINARY, options);
    microphone.reset();
    EXPECT_EQ(result.status, 0) << result.stderrBytes;
    EXPECT_EQ(result.stdoutBytes.size() % 640, 0u);
    for (const auto& e : result.events()) EXPECT_NE(e["type"], "error") << e.dump();
    const auto samples = testing::pcmSamples(result.stdoutBytes);
    Stereo stereo;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
      stereo.mic.push_back(samples[i]);
      stereo.system.push_back(samples[i + 1]);
    }
    return stereo;
  }

  // The far end's words take about 8.3 s; the user speaks after a pause, as in a meeting
  // (double talk is the simulated world's to test: here the canceller's reference may come
  // up to a second late, held back by the delay found).
  static constexpr double kEchoDelay = 0.15;
  static constexpr double kNearAfter = 10.0;
  std::unique_ptr<AudioServer> server_;
  std::unique_ptr<testing::SinkWaker> waker_;
};

INSTANTIATE_TEST_SUITE_P(, PulseEcho, ::testing::ValuesIn(testing::kServerKinds), testing::serverTestName);

// Where the far end's speech begins in system audio's channel: its first loud 10 ms.
std::size_t farOnset(const Stereo& stereo) {
  for (std::size_t at = 0; at + 160 <= stereo.system.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) sum += double(stereo.system[i]) * stereo.system[i];
    if (std::sqrt(sum / 160) > 0.02 * 32767) return at;
  }
  return stereo.system.size();
}

double energy(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) sum += double(x[i]) * x[i];
  return sum;
}

// How much later the echo comes in the microphone's channel than its sound in system audio's
// (negative: earlier), from the loudness of 10 ms frames, within a second either way.
double echoLag(const Stereo& stereo) {
  auto levels = [](const std::vector<std::int16_t>& x) {
    std::vector<double> level;
    for (std::size_t at = 0; at + 160 <= x.size(); at += 160) level.push_back(std::sqrt(energy(x, at, at + 160)));
    return level;
  };
  const auto mic = levels(stereo.mic), system = levels(stereo.system);
  double best = -2;
  int bestLag = 0;
  for (int lag = -100; lag <= 100; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 100; i + 100 < static_cast<int>(std::min(mic.size(), system.size())); ++i) {
      const double x = system[static_cast<std::size_t>(i - lag)], y = mic[static_cast<std::size_t>(i)];
      xy += x * y, xx += x * x, yy += y * y;
    }
    if (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) > best) best = xy / std::sqrt(xx * yy), bestLag = lag;
  }
  return bestLag / 100.0;
}

TEST_P(PulseEcho, TheEchoIsTakenOutOfTheMicrophonesChannel) {
  const std::string dir = server_->dir();
  const auto far = speak(dir, "far", kFarWords, 48000);
  const auto near = speak(dir, "near", kNearWords, 48000);
  server_->pactl({"upload-sample", dir + "/far.wav", "far"});

  const Stereo without = record(false, far, near);
  const Stereo with = record(true, far, near);
  const std::size_t onsetWithout = farOnset(without), onsetWith = farOnset(with);
  ASSERT_LT(onsetWithout + 13 * 16000, without.mic.size());
  ASSERT_LT(onsetWith + 13 * 16000, with.mic.size());

  // The echo's loss over the far end's words after the first 4 s (time to find the delay,
  // half a second at a time, and for the canceller to settle on it) to their last 0.3 s.
  const double farSeconds = static_cast<double>(far.size()) / 48000;
  const auto farFrom = std::size_t{64000}, farTo = static_cast<std::size_t>((farSeconds - 0.3) * 16000);
  const double left = energy(with.mic, onsetWith + farFrom, onsetWith + farTo);
  const double erle =
      10 * std::log10(energy(without.mic, onsetWithout + farFrom, onsetWithout + farTo) / std::max(left, 1.0));
  std::cout << server_->name() << ": echo return loss enhancement " << erle << " dB"
            << (left == 0 ? " (nothing of the echo left above one 16-bit step)" : "") << "; the echo came "
            << echoLag(without) << " s after its sound in system audio\n";
  EXPECT_GE(erle, 10);

  // What the recogniser hears in the microphone's channel from 4 s into the far end's words
  // on, a turn at a time: the far end's (where only its echo can be heard) up to halfway
  // between its echo's end and the user's first word, then the user's. One stream would not
  // do: the recogniser normalises each utterance by the mean of the features before it, and
  // seconds of faint sound without speech (the echo's remains, a microphone's hiss) throw
  // its first words off, for the user's words alone too.
  const auto turn = static_cast<std::size_t>((farSeconds + kEchoDelay + kNearAfter) / 2 * 16000);
  auto heard = [&](const Stereo& stereo, std::size_t onset, const std::string& name) {
    const auto at = [&](std::size_t i) { return stereo.mic.begin() + static_cast<std::ptrdiff_t>(onset + i); };
    const std::vector<std::int16_t> farTurn(at(farFrom), at(turn)), userTurn(at(turn), stereo.mic.end());
    auto words = recognise(dir, writeWav(dir + "/" + name + "-far.wav", farTurn, 16000));
    const auto user = recognise(dir, writeWav(dir + "/" + name + "-user.wav", userTurn, 16000));
    words.insert(words.end(), user.begin(), user.end());
    return words;
  };
  const auto said = wordsOf(kNearWords);
  const auto alone = recognise(dir, writeWav(dir + "/alone.wav", speak(dir, "near16", kNearWords, 16000), 16000));
  const auto heardWithout = heard(without, onsetWithout, "heard-without");
  const auto heardWith = heard(with, onsetWith, "heard-with");
  const std::size_t errorsAlone = wordErrors(alone, said), errorsWithout = wordErrors(heardWithout, said),
                    errorsWith = wordErrors(heardWith, said);
  std::cout << server_->name() << ": alone \"" << joined(alone) << "\", without \"" << joined(heardWithout)
            << "\", with \"" << joined(heardWith) << "\"; word errors alone " << errorsAlone << ", without "
            << errorsWithout << ", with " << errorsWith << "\n";
  EXPECT_LT(errorsWith, errorsWithout);
  EXPECT_LE(errorsWith, errorsAlone + 1);
}

}  // namespace
}  // namespace velmor
