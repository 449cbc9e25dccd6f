#pragma once
// Notices, in every mode and whether or not the program has anything to write, that the
// application which started it is gone: its process ended (a crash leaves no word), or it
// hung up on standard output or standard error.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace velmor::platform {

class ParentWatch {
 public:
  struct Options {
    // Waits on a process descriptor of the parent, which the kernel marks when the parent
    // ends; without one (an old kernel, a sandbox that forbids it) getppid() is looked at
    // every `lookEvery` instead.
    bool useProcessDescriptor = true;
    std::chrono::milliseconds lookEvery{1000};
  };

  // Takes the parent as it is now: make it before anything else runs.
  ParentWatch();
  explicit ParentWatch(Options options);

  // Starts the watcher thread. When the parent's process has ended, `onGone` runs on it,
  // once. A hang-up on standard output or standard error (a pipe or socket whose reader
  // closed it) ends the process by SIGPIPE, as the next write to it would.
  void start(std::function<void()> onGone);

 private:
  const Options options_;
  const pid_t parent_;
};

}  // namespace velmor::platform
