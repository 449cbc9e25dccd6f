/*
 * Serialises control events and the process's exit through one serial queue. control writes an
 * event's line unless a last word was already written. finish writes its event, records the status
 * and exits with it, or exits with the earlier status when another finish came first.
 */
#include "events/control_channel.h"

namespace velmor {

ControlChannel::ControlChannel(platform::Dispatch& dispatch, platform::OutputHandle& stderrHandle,
                               platform::ProcessControl& process)
    : controlQueue_(dispatch.makeSerialQueue("velmor.audio.control")), stderrHandle_(stderrHandle), process_(process) {}

std::string ControlChannel::eventLine(const ControlEvent& event) {
  try {
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
  } catch (const std::exception&) {
    return {};  // not serialisable: the event is dropped
  }
}

void ControlChannel::control(const ControlEvent& event) {
  controlQueue_->sync([&] {
    if (finalStatus_) return;
    const std::string line = eventLine(event);
    if (!line.empty()) stderrHandle_.write(line);
  });
}

void ControlChannel::finish(const ControlEvent& last, int status) {
  int exitStatus = status;
  controlQueue_->sync([&] {
    if (finalStatus_) {
      exitStatus = *finalStatus_;
      return;
    }
    const std::string line = eventLine(last);
    if (!line.empty()) stderrHandle_.write(line);
    finalStatus_ = status;
  });
  // Runs after sync returns, so the exit never happens inside a task on the control queue.
  platform::exitProcess(process_, exitStatus);
}

void ControlChannel::fail(const std::string& message) {
  finish(ControlEvent{{"type", "error"}, {"message", message}}, 1);
}

}  // namespace velmor
