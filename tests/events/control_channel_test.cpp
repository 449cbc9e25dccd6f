/*
 * Checks that the control channel turns each event into one compact JSON line on the error output,
 * written in a single write, and that its last words end the process. The fixture's memory output
 * records every write, and its process control throws ExitCalled instead of exiting, so a test
 * catches the exit and reads the status. A finish or fail closes the channel: whatever comes after
 * it is dropped, and it keeps the first exit status. One test uses a real process with real stderr
 * to show that a failing background thread gets its whole line out before the exit.
 */
#include "events/control_channel.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threaded/thread_dispatch.h"
#include "support/memory_platform.h"

namespace velmor {
namespace {

using testing::ExitCalled;
using testing::MemoryOutput;
using testing::ThrowingExit;

// Members are built in the order they are declared, so the dispatch, the output and the process
// control all exist before the channel that holds references to them.
struct ControlFixture : ::testing::Test {
  platform::ThreadDispatch dispatch;
  MemoryOutput stderrOut;
  ThrowingExit process;
  ControlChannel channel{dispatch, stderrOut, process};
};

TEST_F(ControlFixture, OneCompactLineInOneWrite) {
  channel.control(ControlEvent{{"type", "level"}, {"mic", 0.25}, {"system", 0}});
  const auto writes = stderrOut.writes();
  ASSERT_EQ(writes.size(), 1u);
  // Keys come out in alphabetical order, numbers keep their JSON form, and a single line feed ends
  // the line.
  EXPECT_EQ(writes[0], R"({"mic":0.25,"system":0,"type":"level"})"
                       "\n");
}

TEST_F(ControlFixture, TextWithQuotesBackslashesAndLineFeedsStaysOnOneLine) {
  channel.control(ControlEvent{{"type", "error"}, {"message", "a \"b\"\\c\nd\re"}});
  const std::string line = stderrOut.writes().at(0);
  // The only line feed is the one that ends the line, so the line feed and carriage return inside
  // the message were escaped, and parsing gives back the exact text.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(line)["message"], "a \"b\"\\c\nd\re");
}

TEST_F(ControlFixture, InvalidUtf8IsReplacedNotDropped) {
  channel.control(ControlEvent{{"type", "device"},
                               {"name",
                                "Mic \xff\xfe"
                                "A"}});
  const auto events = stderrOut.events();
  ASSERT_EQ(events.size(), 1u);
  // Each of the two invalid bytes gets its own three-byte replacement sequence, and the "A" after
  // them is kept.
  EXPECT_EQ(events[0]["name"],
            "Mic \xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
}

TEST_F(ControlFixture, FailWritesItsLineThenExitsWithStatusOne) {
  try {
    channel.fail("boom");
    FAIL() << "fail returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(stderrOut.writes(), std::vector<std::string>{R"({"message":"boom","type":"error"})"
                                                         "\n"});
}

// The last word closes the channel: what the sources report while the exit hands output
// over is dropped, and a second last word neither writes nor changes the status.
TEST_F(ControlFixture, NothingFollowsTheLastWord) {
  const ControlEvent reopen{{"type", "device"}, {"event", "reopen"}, {"cause", "device"}};
  // Returns the status that the ending's exit carried; an ending that returns instead of exiting
  // counts as a failure and gives -1.
  const auto exitStatus = [](const std::function<void()>& ending) {
    try {
      ending();
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "the process did not end";
    return -1;
  };
  channel.control(ControlEvent{{"type", "level"}, {"mic", 0.5}});
  EXPECT_EQ(exitStatus([&] { channel.finish(reopen, 75); }), 75);
  // This comes after the last word, so it is dropped.
  channel.control(ControlEvent{{"type", "level"}, {"mic", 0.25}});
  EXPECT_EQ(exitStatus([&] { channel.fail("too late"); }), 75);
  // Neither the later fail nor this finish writes anything, and both exit with the first status,
  // 75, not 1 or 76.
  EXPECT_EQ(exitStatus([&] { channel.finish(ControlEvent{{"type", "device"}, {"cause", "quiet"}}, 76); }), 75);
  const auto events = stderrOut.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "level");
  EXPECT_EQ(events[1], reopen);
}

TEST_F(ControlFixture, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The 300-character pad makes every line long, so writes from different threads that got
        // mixed together would break the parse.
        channel.control(ControlEvent{{"type", "level"}, {"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto events = stderrOut.events();  // each write parses as exactly one object
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds, for each thread, the next index expected from it, so every thread's lines must arrive
  // in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const auto& event : events) {
    const int t = event["thread"];
    EXPECT_EQ(event["i"], next[t]++) << "a thread's lines arrived out of order";
  }
}

// A real process: fail from a background thread writes its whole line before status 1.
TEST(ControlProcess, FailFromABackgroundThreadWritesBeforeExiting) {
  // EXPECT_EXIT runs the block in a child process, checks exit code 1, and matches the whole error
  // line, all 5000 y's included, on the child's stderr.
  EXPECT_EXIT(
      {
        platform::ThreadDispatch dispatch;
        class Stderr final : public platform::OutputHandle {
         public:
          void write(std::string_view bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }
        } err;
        class Exit final : public platform::ProcessControl {
         public:
          // std::_Exit ends the process at once, without running destructors or atexit handlers,
          // so the line must already have been written when exit is called.
          [[noreturn]] void exit(int status) override { std::_Exit(status); }
        } process;
        ControlChannel channel(dispatch, err, process);
        std::thread([&] { channel.fail("background " + std::string(5000, 'y')); }).join();
      },
      ::testing::ExitedWithCode(1), "\\{\"message\":\"background y+\",\"type\":\"error\"\\}");
}

}  // namespace
}  // namespace velmor
