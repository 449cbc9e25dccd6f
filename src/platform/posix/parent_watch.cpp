#include "platform/posix/parent_watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/posix/blocking_write.h"

namespace velmor::platform {
namespace {

// A descriptor that becomes readable when `pid` ends; -1 when the kernel will not give one.
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Standard output and standard error when a reader can hang up on them: pipes and sockets.
std::vector<int> hangUpStreams() {
  std::vector<int> streams;
  for (int fd : {1, 2}) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) streams.push_back(fd);
  }
  return streams;
}

}  // namespace

ParentWatch::ParentWatch() : ParentWatch(Options{}) {}

ParentWatch::ParentWatch(Options options) : options_(options), parent_(::getppid()) {}

void ParentWatch::start(std::function<void()> onGone) {
  std::thread([options = options_, parent = parent_, onGone = std::move(onGone)] {
    // A parent outside this process's namespace shows as 0: only the hang-ups can be seen.
    const bool watchParent = parent > 0;
    int descriptor = -1;
    if (watchParent && options.useProcessDescriptor) {
      descriptor = processDescriptor(parent);
      // Ended already: the kernel knows the process no more (or the number went to another
      // process, which the look below finds out: this one has then been reparented).
      if (descriptor < 0 && errno == ESRCH) {
        onGone();
        return;
      }
    }
    std::vector<pollfd> waits;
    if (descriptor >= 0) waits.push_back({descriptor, POLLIN, 0});
    // No events asked: poll reports a hang-up or an error on its own, and nothing else.
    for (int fd : hangUpStreams()) waits.push_back({fd, 0, 0});
    const int timeout = !watchParent || descriptor >= 0 ? -1 : static_cast<int>(options.lookEvery.count());
    for (;;) {
      // The parent that ends leaves its child to another: the number changes. Looked at
      // after the descriptor is made, so that the descriptor cannot name another process.
      if (watchParent && ::getppid() != parent) break;
      if (waits.empty() && timeout < 0) return;  // nothing can be seen
      const int ready = ::poll(waits.data(), waits.size(), timeout);
      if (ready < 0 && errno != EINTR) return;
      bool parentEnded = false;
      for (const pollfd& wait : waits) {
        if (wait.revents == 0) continue;
        if (wait.fd == descriptor) {
          parentEnded = true;
        } else {
          endBySigpipe();
        }
      }
      if (parentEnded) break;
    }
    onGone();
  }).detach();
}

}  // namespace velmor::platform
