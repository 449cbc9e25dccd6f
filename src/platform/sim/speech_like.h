#pragma once
// A speech-like test signal, generated rather than recorded, so that echo tests are the
// same on every machine: voiced syllables of a wandering pitch with moving formants, some
// noise at their ends, and short pauses between them. A pure function of time, so that
// the world can hear what played at any moment. Peaks stay within about ±0.6.
#include <cstdint>

namespace velmor::platform::sim {

// The signal of voice `seed` at `seconds` (0 before its start).
double speechLike(std::uint32_t seed, double seconds);

}  // namespace velmor::platform::sim
