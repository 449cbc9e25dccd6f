#pragma once
// What a real-time test lets pass as a glitch of the machine rather than a fault of the
// program. Under ThreadSanitizer every thread runs several times slower, and a process is
// now and then held for tens of milliseconds, the player and the server's clients as much as
// the program: there a tone may break for up to 90 ms more and still count as heard on. The
// plain and AddressSanitizer suites judge timing strictly; the ThreadSanitizer suite is there
// for races.
#include <cstddef>

namespace velmor::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// Frames of 10 ms a tone may miss, beyond what a test allows anyway, and still count as heard on.
inline constexpr std::size_t kSlowMachineGlitchFrames = kUnderThreadSanitizer ? 9 : 0;

}  // namespace velmor::testing
