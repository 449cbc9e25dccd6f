#include <algorithm>
#include <atomic>

#include "platform/dispatch.h"

namespace velmor::platform {

// Each firing is due a whole number of intervals after the start, so that the time the task
// takes never moves the next one; a task that overruns skips the firings it covered. The
// shared state outlives the timer object so that a firing already scheduled sees the
// cancellation.
struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
  SerialQueue& queue;
  const Clock& clock;
  std::int64_t interval;
  Task task;
  std::int64_t due;  // on the clock; touched only by arm, which runs one at a time
  std::atomic<bool> cancelled{false};

  State(SerialQueue& q, const Clock& c, Duration i, Task t)
      : queue(q),
        clock(c),
        interval(std::max<std::int64_t>(i.count(), 1)),
        task(std::move(t)),
        due(c.uptimeNanos() + interval) {}

  void arm() {
    const std::int64_t now = clock.uptimeNanos();
    if (due <= now) due += ((now - due) / interval + 1) * interval;
    queue.after(Duration(due - now), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->cancelled.load()) return;
      self->task();
      self->due += self->interval;
      if (!self->cancelled.load()) self->arm();
    });
  }
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, const Clock& clock, Duration interval, Task task)
    : state_(std::make_shared<State>(queue, clock, interval, std::move(task))) {
  state_->arm();
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() { state_->cancelled.store(true); }

}  // namespace velmor::platform
