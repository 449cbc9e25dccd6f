// The parent's end and its hang-ups, each in a family of processes of its own: this binary
// starts no other threads, so a forked child may start the watcher.
#include "platform/posix/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using platform::ParentWatch;
using namespace std::chrono_literals;

// One byte from the pipe within the timeout; 0 when none came.
char readByte(int fd, std::chrono::milliseconds timeout) {
  pollfd poller{fd, POLLIN, 0};
  if (::poll(&poller, 1, static_cast<int>(timeout.count())) != 1) return 0;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Waits for a child of this process (its own or adopted) for up to the timeout; its status,
// or none after killing it when it was still running.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// A watcher in a process whose parent is killed: it says G on the report pipe when told.
class ParentEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ParentEnd, IsNoticedWithAndWithoutAProcessDescriptor) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // adopts the orphan, to reap it
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (::fork() == 0) {
      ParentWatch watch(ParentWatch::Options{GetParam(), std::chrono::milliseconds(100)});
      const int out = report[1];
      watch.start([out] {
        (void)!::write(out, "G", 1);
        ::_exit(0);
      });
      const pid_t self = ::getpid();
      (void)!::write(out, &self, sizeof self);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  EXPECT_EQ(readByte(report[0], 300ms), 0) << "told while the parent lives";
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(readByte(report[0], 5s), 'G');
  ::close(report[0]);
  EXPECT_TRUE(waitFor(orphan, 5s).has_value());
}

INSTANTIATE_TEST_SUITE_P(, ParentEnd, ::testing::Values(true, false), [](const auto& testCase) {
  return testCase.param ? std::string("ProcessDescriptor") : std::string("LookingAtTheParentsNumber");
});

// Standard output or standard error given to a reader that then closes it, with SIGPIPE
// ignored: the process ends by SIGPIPE before it writes anything. A reader that keeps its end
// open never ends it.
struct HangUpCase {
  const char* name;
  int stream;       // 1 or 2
  bool socket;      // a socket pair instead of a pipe
  bool readerEnds;  // the reader closes its end
};

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, EndsTheProcessBySigpipeOnlyWhenTheReaderHasGone) {
  const HangUpCase& c = GetParam();
  int channel[2];
  ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) : ::pipe(channel), 0);
  const int reading = c.socket ? channel[1] : channel[0];
  const int writing = c.socket ? channel[0] : channel[1];
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(reading);
    ::dup2(writing, c.stream);
    ::close(writing);
    ParentWatch watch;
    watch.start([] { ::_exit(3); });
    (void)!::write(report[1], "R", 1);
    for (;;) ::pause();
  }
  ::close(writing);
  ::close(report[1]);
  ASSERT_EQ(readByte(report[0], 10s), 'R');
  ::close(report[0]);
  if (c.readerEnds) ::close(reading);
  const auto status = waitFor(child, c.readerEnds ? 5s : 500ms);
  if (c.readerEnds) {
    ASSERT_TRUE(status.has_value()) << "still running after its reader went";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << "status " << *status;
  } else {
    EXPECT_FALSE(status.has_value()) << "ended with status " << *status << " while its reader was there";
    ::close(reading);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HangUp,
                         ::testing::Values(HangUpCase{"StdoutPipeClosed", 1, false, true},
                                           HangUpCase{"StdoutSocketClosed", 1, true, true},
                                           HangUpCase{"StderrPipeClosed", 2, false, true},
                                           HangUpCase{"StdoutPipeStillRead", 1, false, false},
                                           HangUpCase{"StderrSocketStillRead", 2, true, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace velmor
