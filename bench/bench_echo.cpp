// The echo canceller's own cost for one 10 ms frame, at each rate it takes: a far end of
// noise shaped like speech's spectrum (falling by about 6 dB an octave), and a microphone
// that hears it 60 ms later, 10 dB weaker, over a quiet near end.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "echo/echo_canceller.h"

namespace {

void BM_EchoCancelFrame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  auto made = velmor::makeEchoCanceller(rate);
  if (auto* why = std::get_if<std::string>(&made)) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto& canceller = *std::get<std::unique_ptr<velmor::EchoCanceller>>(made);
  const auto frame = static_cast<std::size_t>(rate / 100);
  const std::size_t delay = static_cast<std::size_t>(rate) * 60 / 1000;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> far(static_cast<std::size_t>(rate) * 4);
  float previous = 0;
  for (float& x : far) x = previous = 0.9f * previous + noise(random);
  std::vector<float> near(frame);
  std::size_t at = delay;
  for (auto _ : state) {
    if (at + frame > far.size()) at = delay;
    for (std::size_t i = 0; i < frame; ++i) near[i] = 0.316f * far[at + i - delay] + 0.01f * noise(random);
    benchmark::DoNotOptimize(canceller.process(std::span<const float>(far.data() + at, frame), near));
    at += frame;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoCancelFrame)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace
