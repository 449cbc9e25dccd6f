#include "platform/sim/speech_like.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmor::platform::sim {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kSyllable = 0.24;  // seconds a syllable and its pause take

// A well-mixed 32-bit hash: the same inputs give the same signal everywhere.
std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

double unit(std::uint32_t h) { return static_cast<double>(h) / 4294967296.0; }  // [0, 1)

double resonance(double frequency, double centre, double bandwidth) {
  const double x = (frequency - centre) / bandwidth;
  return 1 / (1 + x * x);
}

}  // namespace

double speechLike(std::uint32_t seed, double seconds) {
  if (seconds < 0) return 0;
  const auto index = static_cast<std::uint32_t>(seconds / kSyllable);
  const double within = seconds / kSyllable - index;  // [0, 1) of the slot
  const std::uint32_t h = mix(seed, index);
  // Every fifth slot or so is a pause between words.
  if (unit(mix(h, 1)) < 0.18) return 0;
  const double voiced = 0.55 + 0.3 * unit(mix(h, 2));  // share of the slot that sounds
  if (within >= voiced) return 0;
  const double envelope = std::sin(std::numbers::pi * within / voiced);

  // Pitch: the voice's own, wandering slowly; the phase is its integral, so it never jumps.
  const double base = 95 + 120 * unit(mix(seed, 0xF0));
  const double wander = 0.6 + 0.8 * unit(mix(seed, 0xF1));
  const double depth = 0.12;
  const double f0 = base * (1 + depth * std::sin(kTwoPi * wander * seconds));
  const double phase = kTwoPi * base * (seconds - depth / (kTwoPi * wander) * std::cos(kTwoPi * wander * seconds));

  // The syllable's vowel: three formants.
  const double f1 = 300 + 500 * unit(mix(h, 3));
  const double f2 = 900 + 1300 * unit(mix(h, 4));
  const double f3 = 2300 + 600 * unit(mix(h, 5));
  double voice = 0;
  for (int k = 1; k * f0 < 3900; ++k) {
    const double f = k * f0;
    const double gain = (resonance(f, f1, 90) + 0.7 * resonance(f, f2, 120) + 0.4 * resonance(f, f3, 160)) / k;
    voice += gain * std::sin(k * phase + 1.7 * k);
  }
  // A fricative tail: a dense band of unrelated partials between 2 and 3.8 kHz, noise-like
  // but the same at every sample rate that carries it.
  double hiss = 0;
  if (within > 0.7 * voiced) {
    for (std::uint32_t k = 0; k < 16; ++k) {
      const double f = 2000 + 1800 * unit(mix(h, 16 + k));
      hiss += std::sin(kTwoPi * f * seconds + kTwoPi * unit(mix(h, 48 + k)));
    }
    hiss /= 4;
  }
  return envelope * (0.45 * std::clamp(voice, -1.5, 1.5) / 1.5 + 0.12 * hiss);
}

}  // namespace velmor::platform::sim
