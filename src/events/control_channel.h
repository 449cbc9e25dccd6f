#pragma once
// Control events: one compact JSON object per line on standard error, written one at a
// time on the control queue; and the fatal-error path.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/process_io.h"

namespace velmor {

using ControlEvent = nlohmann::json;

class ControlChannel {
 public:
  ControlChannel(platform::Dispatch& dispatch, platform::OutputHandle& stderrHandle, platform::ProcessControl& process);

  // Returns once the event's line is written (or the event was dropped). Any thread, but
  // never from a task already running on the control queue. After the last word (below),
  // nothing more is written.
  void control(const ControlEvent& event);
  // The process's last word: writes the event, closes the channel to every later event, and
  // ends the process with `status`. While the exit hands held output over, the sources go on
  // and may still report; none of it may follow the last word. When another last word came
  // first, this one is dropped and the process ends with that one's status.
  [[noreturn]] void finish(const ControlEvent& last, int status);
  // Emits {"type":"error","message":message} as the last word, with status 1.
  [[noreturn]] void fail(const std::string& message);

  platform::SerialQueue& controlQueue() { return *controlQueue_; }

  // The event's line: compact JSON and a line feed. Text that is not valid UTF-8 is
  // written with U+FFFD in place of the bad bytes, so that the event still reaches the
  // parent. Empty when the event cannot be serialised.
  static std::string eventLine(const ControlEvent& event);

 private:
  std::shared_ptr<platform::SerialQueue> controlQueue_;
  platform::OutputHandle& stderrHandle_;
  platform::ProcessControl& process_;
  std::optional<int> finalStatus_;  // on the control queue: set once the last word is written
};

}  // namespace velmor
