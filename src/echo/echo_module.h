#ifndef VELMOR_ECHO_MODULE_H
#define VELMOR_ECHO_MODULE_H
/* The echo canceller's module: a shared object of our own, opened at run time only when
 * --echo-cancel asks for it, so that recording without the option maps none of the
 * canceller's code. Its one entry point is C, so that the program depends on no C++ ABI of
 * the library behind it. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMOR_ECHO_MODULE_VERSION 1
#define VELMOR_ECHO_MODULE_ENTRY "velmor_echo_module"
#define VELMOR_ECHO_MODULE_FILE "velmor_echo_webrtc.so"

struct velmor_echo_functions {
  int version; /* VELMOR_ECHO_MODULE_VERSION */
  /* A canceller for mono 10 ms frames at `rate` Hz; null with a reason in `error`. */
  void* (*create)(int rate, char* error, size_t error_size);
  /* One frame: `far` (what plays) is the reference; `near` (the microphone) is replaced by
   * itself with the echo of `far` taken out. 0, or the library's error code. */
  int (*process)(void* canceller, const float* far, float* near, size_t samples);
  void (*destroy)(void* canceller);
};

typedef const struct velmor_echo_functions* (*velmor_echo_module_entry)(void);

#ifdef __cplusplus
}
#endif

#endif
