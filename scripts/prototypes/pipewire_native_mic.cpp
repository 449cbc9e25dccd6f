// A prototype, not part of the program: the microphone recorded the way velmor-audio records
// it, but through PipeWire's own protocol instead of its PulseAudio server. It asks for the
// source's own rate in float, one channel, in cycles of FRAMES frames (node.latency), and does
// what the program does with each delivery: resamples to 16 kHz with libsoxr, keeps a level of
// each 100 ms for a JSON line on standard error, and writes 16-bit PCM to standard output in
// 10 ms frames. The process callback runs on PipeWire's data thread, as the program's runs on
// libpulse's thread. scripts/measure-desktop-cost.sh builds and measures it:
//
//   pipewire_native_mic TARGET [RATE] [FRAMES]     (48000, 1024)
//
// Ends on SIGINT or SIGTERM.
#include <pipewire/pipewire.h>
#include <soxr.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kOutputRate = 16000;
constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz
constexpr std::size_t kLevelFrames = 10;    // a level line per 100 ms

struct Recorder {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  soxr_t resampler = nullptr;
  std::vector<float> resampled;
  std::vector<std::int16_t> pending;  // whole frames are written; the rest waits here
  double levelSum = 0;
  std::size_t levelSamples = 0;
  bool failed = false;
};

void writeAll(int fd, const void* data, std::size_t bytes) {
  const auto* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t written = ::write(fd, at, bytes);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the reader is gone: the signal that follows ends the run
    at += written;
    bytes -= static_cast<std::size_t>(written);
  }
}

void take(Recorder& r, const float* samples, std::size_t count) {
  r.resampled.resize(static_cast<std::size_t>(count * kOutputRate / 8000.0) + 64);
  std::size_t made = 0;
  if (soxr_process(r.resampler, samples, count, nullptr, r.resampled.data(), r.resampled.size(), &made)) return;
  for (std::size_t i = 0; i < made; ++i) {
    const float s = std::clamp(r.resampled[i], -1.0f, 1.0f);
    r.levelSum += static_cast<double>(s) * s;
    r.pending.push_back(static_cast<std::int16_t>(std::lrint(s * 32767.0f)));
  }
  const std::size_t whole = r.pending.size() - r.pending.size() % kFrameSamples;
  for (std::size_t at = 0; at < whole; at += kFrameSamples) {
    writeAll(STDOUT_FILENO, r.pending.data() + at, kFrameSamples * sizeof(std::int16_t));
    r.levelSamples += kFrameSamples;
    if (r.levelSamples >= kLevelFrames * kFrameSamples) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "{\"mic\":%.3f,\"type\":\"level\"}\n",
                                  std::sqrt(r.levelSum / static_cast<double>(r.levelSamples)));
      writeAll(STDERR_FILENO, line, static_cast<std::size_t>(n));
      r.levelSum = 0;
      r.levelSamples = 0;
    }
  }
  r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(whole));
}

void onProcess(void* data) {
  auto& r = *static_cast<Recorder*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(r.stream);
  if (!buffer) return;
  const spa_data& d = buffer->buffer->datas[0];
  if (d.data && d.chunk) {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    take(r, reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), size / sizeof(float));
  }
  pw_stream_queue_buffer(r.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& r = *static_cast<Recorder*>(data);
  if (state != PW_STREAM_STATE_ERROR) return;
  std::fprintf(stderr, "pipewire_native_mic: %s\n", error ? error : "stream error");
  r.failed = true;
  pw_main_loop_quit(r.loop);
}

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Recorder*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s TARGET [RATE] [FRAMES]\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const unsigned rate = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 48000;
  const unsigned frames = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1024;
  pw_init(&argc, &argv);

  Recorder r;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // The program's filter (src/platform/pcm/audio_converter.cpp).
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  quality.passband_end = 0.85;
  quality.stopband_begin = 1.02;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 8;
  r.resampler = soxr_create(rate, kOutputRate, 1, &error, &io, &quality, &runtime);
  if (!r.resampler) {
    std::fprintf(stderr, "pipewire_native_mic: soxr: %s\n", error);
    return 1;
  }
  r.loop = pw_main_loop_new(nullptr);
  pw_loop_add_signal(pw_main_loop_get_loop(r.loop), SIGINT, onSignal, &r);
  pw_loop_add_signal(pw_main_loop_get_loop(r.loop), SIGTERM, onSignal, &r);

  const std::string latency = std::to_string(frames) + "/" + std::to_string(rate);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_LATENCY,
                        latency.c_str(), "target.object", target.c_str(), nullptr);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.process = onProcess;
    return e;
  }();
  r.stream = pw_stream_new_simple(pw_main_loop_get_loop(r.loop), "pipewire_native_mic", props, &events, &r);

  std::uint8_t podBuffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    std::fprintf(stderr, "pipewire_native_mic: cannot connect the stream\n");
    return 1;
  }
  pw_main_loop_run(r.loop);

  pw_stream_destroy(r.stream);
  pw_main_loop_destroy(r.loop);
  soxr_delete(r.resampler);
  pw_deinit();
  return r.failed ? 1 : 0;
}
