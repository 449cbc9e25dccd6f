#pragma once
// What the system-audio tests play and how they listen: the default sink, tones played by
// the server or by a player application, a microphone fed in real time through a pipe, and
// the measures of a tone in the program's 16 kHz output.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_server.h"
#include "support/subprocess.h"

namespace velmor::testing {

using SteadyClock = std::chrono::steady_clock;

inline std::string defaultSink(const AudioServer& server) {
  std::string sink = server.pactl({"get-default-sink"});
  while (!sink.empty() && sink.back() == '\n') sink.pop_back();
  return sink;
}

// Sets the default sink and waits until the server reports it (PipeWire's session manager
// settles a default a moment later).
inline void setDefaultSink(const AudioServer& server, const std::string& sink) {
  server.pactl({"set-default-sink", sink});
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (defaultSink(server) != sink && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(defaultSink(server), sink) << server.name();
}

// Unloads the module that made the sink.
inline void removeSink(const AudioServer& server, const std::string& sink) {
  for (const auto& entry : server.pactlJson({"list", "sinks"})) {
    if (entry.at("name") != sink) continue;
    // PulseAudio gives the owner module as a number, PipeWire as text.
    const auto& owner = entry.at("owner_module");
    server.pactl(
        {"unload-module", owner.is_string() ? owner.get<std::string>() : std::to_string(owner.get<long long>())});
  }
}

// A sine of exactly `frames` frames at 48 kHz, mono 16-bit, as a WAV file.
inline std::string writeToneWav(const std::string& path, double frequency, double amplitude, std::uint32_t frames) {
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double x = amplitude * std::sin(2 * std::numbers::pi * frequency * i / 48000.0);
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767)));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>(v >> 8));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string header = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) +
                             u16(1) + u16(1) + u32(48000) + u32(96000) + u16(2) + u16(16) + "data" +
                             u32(static_cast<std::uint32_t>(data.size()));
  std::ofstream(path, std::ios::binary) << header << data;
  return path;
}

// Plays a sample from the server's own cache: the server plays it, no client has to run.
struct Tones {
  const AudioServer& server;
  void upload(const std::string& name, double frequency, double amplitude, std::uint32_t frames) {
    server.pactl(
        {"upload-sample", writeToneWav(server.dir() + "/" + name + ".wav", frequency, amplitude, frames), name});
  }
  void play(const std::string& name, const std::string& sink) { server.pactl({"play-sample", name, sink}); }
};

// An application playing a tone into a sink (the default when none is named) until it is
// stopped: paplay, a client of its own, asking for 30 ms of latency as a call or a browser
// would (paplay's own default of 2 s sets an idle null sink of PulseAudio's rendering in 2 s
// blocks, which a recording that joins later waits out).
class Player {
 public:
  Player(const AudioServer& server, const std::string& sink, double frequency, double amplitude, double seconds)
      : thread_([this, &server, sink, frequency, amplitude, seconds] {
          const std::string wav = writeToneWav(server.dir() + "/player-" + std::to_string(frequency) + ".wav",
                                               frequency, amplitude, static_cast<std::uint32_t>(seconds * 48000));
          ProcessOptions options;
          options.args = {"--latency-msec=30", wav};
          if (!sink.empty()) options.args = {"--latency-msec=30", "-d", sink, wav};
          for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
          options.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 20000);
          options.inspect = [this](int pid) { pid_ = pid; };
          options.signalWhen = [this](const std::string&, const std::string&) { return stop_.load() ? SIGTERM : 0; };
          (void)runProcess("/usr/bin/paplay", options);
          done_ = true;
        }) {}
  ~Player() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The player's stream in the server's list, once it has one; -1 until then.
  long long streamIndex(const AudioServer& server) const {
    for (const auto& input : server.pactlJson({"list", "sink-inputs"})) {
      const auto& properties = input.at("properties");
      if (properties.value("application.process.id", "") == std::to_string(pid_.load())) {
        return input.at("index").get<long long>();
      }
    }
    return -1;
  }
  // Waits until the server lists the player's stream.
  long long waitForStream(const AudioServer& server) const {
    for (int i = 0; i < 300; ++i) {
      if (const long long index = streamIndex(server); index >= 0) return index;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the player's stream never came";
    return -1;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> pid_{0};
  std::thread thread_;
};

// Records a source with parec at 16 kHz mono 16-bit for as long as it lives: what the server
// itself delivers, to compare with.
class Witness {
 public:
  Witness(const AudioServer& server, const std::string& source)
      : thread_([this, &server, source] {
          ProcessOptions options;
          options.args = {"-d", source, "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=10"};
          for (const auto& [k, v] : server.clientEnvironment()) options.env[k] = v;
          options.timeout = std::chrono::seconds(120);
          options.signalWhen = [this](const std::string&, const std::string&) { return stop_.load() ? SIGTERM : 0; };
          result_ = runProcess("/usr/bin/parec", options);
        }) {}
  ~Witness() { (void)stop(); }
  std::vector<std::int16_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return pcmSamples(result_.stdoutBytes);
  }

 private:
  std::atomic<bool> stop_{false};
  ProcessResult result_;
  std::thread thread_;
};

// Keeps a PulseAudio null sink rendering in 10 ms blocks, as a sound card does. Left alone, a
// null sink that nothing records renders 2 s at a time, so that what starts playing into it
// waits up to 2 s before any recorder hears it; a recording of its monitor asks for 10 ms,
// which the sink heeds from its next wake-up, and suspending and resuming it wakes it now.
// PipeWire's sinks run at the graph's pace and need none of this.
class SinkWaker {
 public:
  SinkWaker(const AudioServer& server, const std::string& sink) : recording_(server, sink + ".monitor") {
    for (int i = 0; i < 200 && !recordsMonitor(server, sink); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.pactl({"suspend-sink", sink, "1"});
    server.pactl({"suspend-sink", sink, "0"});
  }

 private:
  static bool recordsMonitor(const AudioServer& server, const std::string& sink) {
    for (const auto& source : server.pactlJson({"list", "sources"})) {
      if (source.at("name") != sink + ".monitor") continue;
      for (const auto& output : server.pactlJson({"list", "source-outputs"})) {
        if (output.at("source") == source.at("index")) return true;
      }
    }
    return false;
  }
  Witness recording_;
};

// Writes 48 kHz mono 16-bit into a pipe microphone in real time, 10 ms at a time, the way a
// microphone delivers it: a tone, with a click (a short burst above anything the tone reaches)
// at the start of every `clickEvery` blocks when asked, each click's write time kept.
// Non-blocking throughout: a server that stops reading the pipe (a source suspended once
// nothing records it, a server under load) must not keep the writer, and so the test, waiting
// for ever; a block the pipe cannot take within 10 ms is dropped, as a microphone's would be.
class PacedMicrophone {
 public:
  PacedMicrophone(std::string fifo, double frequency, double amplitude, double seconds, int clickEvery = 0)
      : thread_([this, fifo = std::move(fifo), frequency, amplitude, seconds, clickEvery] {
          sigset_t pipeSignal;
          sigemptyset(&pipeSignal);
          sigaddset(&pipeSignal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a reader that goes is an error from write
          int fd = -1;
          while (!stop_ && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader yet
          }
          if (fd < 0) return;
          const auto start = SteadyClock::now();
          const auto blocks = static_cast<int>(seconds * 100);
          for (int block = 0; block < blocks && !stop_; ++block) {
            const bool click = clickEvery > 0 && block % clickEvery == 0;
            std::string bytes;
            for (int i = 0; i < 480; ++i) {
              const double t = (block * 480 + i) / 48000.0;
              double x = amplitude * std::sin(2 * std::numbers::pi * frequency * t);
              if (click && i < 48) x += 0.7;
              const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767)));
              bytes.push_back(static_cast<char>(v & 0xff));
              bytes.push_back(static_cast<char>(v >> 8));
            }
            const auto due = start + std::chrono::milliseconds(10 * (block + 1));
            std::this_thread::sleep_until(due);
            // 960 bytes are under PIPE_BUF: each write takes the whole block or nothing.
            const auto giveUp = SteadyClock::now() + std::chrono::milliseconds(10);
            while (!stop_ && SteadyClock::now() < giveUp) {
              pollfd writable{fd, POLLOUT, 0};
              if (poll(&writable, 1, 5) <= 0) continue;
              const auto at = SteadyClock::now();
              const ssize_t n = write(fd, bytes.data(), bytes.size());
              if (n < 0 && errno == EAGAIN) continue;
              if (n != static_cast<ssize_t>(bytes.size())) {
                stop_ = true;  // the reader is gone
              } else if (click) {
                std::lock_guard lock(mutex_);
                clicks_.push_back(at);
              }
              break;
            }
          }
          close(fd);
          done_ = true;
        }) {}
  ~PacedMicrophone() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  std::vector<SteadyClock::time_point> clicks() {
    std::lock_guard lock(mutex_);
    return clicks_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<SteadyClock::time_point> clicks_;
  std::thread thread_;
};

// The amplitude of one frequency in a stretch of samples (full scale 1).
inline double amplitudeAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count,
                          double frequency, double rate = 16000) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += samples[from + i] / 32767.0 * std::cos(phase);
    im += samples[from + i] / 32767.0 * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(count);
}

// Where a tone is: the first and one past the last 10 ms frame above -30 dBFS RMS.
inline std::pair<std::size_t, std::size_t> toneExtent(const std::vector<std::int16_t>& samples,
                                                      std::size_t frame = 160) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
    double sum = 0;
    for (std::size_t i = at; i < at + frame; ++i) sum += (samples[i] / 32767.0) * (samples[i] / 32767.0);
    if (std::sqrt(sum / static_cast<double>(frame)) > 0.0316) {
      first = std::min(first, at);
      last = at + frame;
    }
  }
  return {first, last};
}

// The amplitude of each frequency in each of the program's 10 ms frames (160 samples at
// 16 kHz; frequencies that are multiples of 100 Hz fit whole cycles into one).
inline std::vector<std::vector<double>> frameAmplitudes(const std::vector<std::int16_t>& samples,
                                                        const std::vector<double>& frequencies) {
  std::vector<std::vector<double>> frames;
  for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
    std::vector<double> amplitudes;
    for (double f : frequencies) amplitudes.push_back(amplitudeAt(samples, at, 160, f));
    frames.push_back(std::move(amplitudes));
  }
  return frames;
}

}  // namespace velmor::testing

namespace velmor::testing {

// The 10 ms frames in which a microphone tone of `frequency` is missing (under 0.05 of full
// scale: under half of its level even where the mixer halves it), from the first frame with
// it to the last; and how many stretches they make.
inline std::pair<int, int> missingTone(const std::vector<std::int16_t>& samples, double frequency) {
  const auto frames = frameAmplitudes(samples, {frequency});
  std::size_t first = frames.size(), last = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i][0] >= 0.05) {
      first = std::min(first, i);
      last = i;
    }
  }
  int missing = 0, stretches = 0;
  for (std::size_t i = first + 1; i < last; ++i) {
    if (frames[i][0] >= 0.05) continue;
    ++missing;
    if (frames[i - 1][0] >= 0.05) ++stretches;
  }
  return {missing, stretches};
}

}  // namespace velmor::testing
