/*
 * ManualDispatch runs scheduled work on a manual clock. Queues put tasks into one map ordered by
 * due time, then submission sequence, and runDue takes them out one at a time, moving the clock to
 * each task's due time before running it on the calling thread under its queue's lock. Tasks
 * started with runTask run on detached threads. Their sleeps and semaphore waits park them on the
 * clockMoved_ condition, and a clock move or a signal wakes them and counts them as running again.
 * settleTasks waits until every live task is parked, so a test knows the threads are still before
 * it moves time.
 */
#include "platform/manual/manual_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace velmor::platform {
namespace {
// The queue whose task this thread runs now; run restores the previous one, so nested sync calls
// into other queues answer isCurrent correctly.
thread_local const SerialQueue* currentManualQueue = nullptr;
thread_local const ManualDispatch* currentTaskDispatch = nullptr;  // set on task threads
}  // namespace

class ManualQueue final : public SerialQueue, public std::enable_shared_from_this<ManualQueue> {
 public:
  ManualQueue(ManualDispatch& dispatch, std::string label) : dispatch_(dispatch), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // Due at the current time: it runs at the next runUntilIdle or advance, after anything already
  // due at that time, since the sequence number breaks ties.
  void async(Task task) override { dispatch_.schedule(shared_from_this(), dispatch_.uptimeNanos(), std::move(task)); }
  void after(Duration delay, Task task) override {
    dispatch_.schedule(shared_from_this(), dispatch_.uptimeNanos() + delay.count(), std::move(task));
  }
  // Runs at once on the caller's thread; the queue's lock keeps its tasks one at a time.
  void sync(const Task& task) override { run(task); }
  bool isCurrent() const override { return currentManualQueue == this; }

  // The recursive mutex lets a task call sync on its own queue without deadlocking.
  void run(const Task& task) {
    std::lock_guard lock(serial_);
    const SerialQueue* previous = currentManualQueue;
    currentManualQueue = this;
    // Resets the marker even when the task throws.
    struct Restore {
      const SerialQueue* previous;
      ~Restore() { currentManualQueue = previous; }
    } restore{previous};
    task();
  }

 private:
  ManualDispatch& dispatch_;
  std::string label_;
  std::recursive_mutex serial_;
};

// Shares the dispatch's lock and condition, which the clock's moves notify. A signal goes to
// the longest waiter at once, so that a task it wakes counts as running before signal()
// returns.
class ManualSemaphore final : public Semaphore {
 public:
  ManualSemaphore(ManualDispatch& dispatch, int initial) : dispatch_(dispatch), count_(initial) {}
  void signal() override {
    {
      std::lock_guard lock(dispatch_.mutex_);
      // With no waiter the permit is banked; otherwise it goes straight to the oldest waiter, so a
      // later take cannot catch it first.
      if (waiters_.empty()) {
        ++count_;
      } else {
        ManualDispatch::Waiter* waiter = waiters_.front();
        waiters_.pop_front();
        waiter->granted = true;
        dispatch_.unpark(*waiter);
      }
    }
    // Notifies after the lock is released; each woken thread checks its own granted or timedOut
    // flag.
    dispatch_.clockMoved_.notify_all();
  }
  void wait() override { (void)take(std::nullopt); }
  bool waitFor(Duration timeout) override { return take(timeout); }

 private:
  bool take(std::optional<Duration> timeout);

  ManualDispatch& dispatch_;
  int count_;                                    // under the dispatch's lock
  std::deque<ManualDispatch::Waiter*> waiters_;  // in arrival order, under the dispatch's lock
};

ManualDispatch::ManualDispatch() : main_(std::make_shared<ManualQueue>(*this, "main")) {}

// A task still running would use this object after it is gone: wait for it to end. One
// that waits on the clock would never end, and is a fault of the test that left it.
ManualDispatch::~ManualDispatch() {
  std::unique_lock lock(mutex_);
  // The ten seconds are real time, not manual-clock time.
  if (!tasksChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return liveTasks_ == 0; })) {
    std::fprintf(stderr, "ManualDispatch destroyed while %d task(s) still run or wait on it\n", liveTasks_);
    std::abort();
  }
}

std::shared_ptr<SerialQueue> ManualDispatch::makeSerialQueue(std::string label) {
  return std::make_shared<ManualQueue>(*this, std::move(label));
}

SerialQueue& ManualDispatch::mainQueue() { return *main_; }

void ManualDispatch::runMainLoop() { runUntilIdle(); }

std::unique_ptr<Semaphore> ManualDispatch::makeSemaphore(int initial) {
  return std::make_unique<ManualSemaphore>(*this, initial);
}

bool ManualDispatch::inTask() const { return currentTaskDispatch == this; }

void ManualDispatch::park(Waiter& waiter) {
  // Only timed waits, with until at zero or above, are seen by clock moves. Only threads started
  // by this dispatch's runTask count as parked, so a test thread that waits never satisfies
  // settleTasks.
  if (waiter.until >= 0) timedWaits_.insert(&waiter);
  if (inTask()) {
    waiter.parked = true;
    ++parkedTasks_;
    tasksChanged_.notify_all();
  }
}

void ManualDispatch::unpark(Waiter& waiter) {
  timedWaits_.erase(&waiter);
  if (waiter.parked) {
    waiter.parked = false;
    --parkedTasks_;
    tasksChanged_.notify_all();
  }
}

bool ManualSemaphore::take(std::optional<Duration> timeout) {
  std::unique_lock lock(dispatch_.mutex_);
  if (count_ > 0) {
    --count_;
    return true;
  }
  // A zero or negative timeout fails at once, without parking.
  if (timeout && timeout->count() <= 0) return false;
  ManualDispatch::Waiter waiter;
  // For example, with now_ at 5000 and a timeout of 200, until is 5200, and a clock move to 5200
  // sets timedOut.
  waiter.until = timeout ? dispatch_.now_ + timeout->count() : -1;
  waiters_.push_back(&waiter);
  dispatch_.park(waiter);
  ++dispatch_.blockedWaits_;
  dispatch_.clockMoved_.wait(lock, [&] { return waiter.granted || waiter.timedOut; });
  --dispatch_.blockedWaits_;
  if (waiter.granted) return true;
  // moveClockLocked already took it off timedWaits_, but the semaphore still points at this stack
  // frame.
  std::erase(waiters_, &waiter);
  return false;
}

void ManualDispatch::runTask(Task task) {
  {
    std::lock_guard lock(mutex_);
    ++liveTasks_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    currentTaskDispatch = this;
    std::exception_ptr failure;
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    task = nullptr;  // what it captured goes before the task counts as ended
    std::lock_guard lock(mutex_);
    // Handed over whole: the task keeps no reference that it would drop later.
    if (failure && !taskFailure_) taskFailure_ = std::move(failure);
    failure = nullptr;
    --liveTasks_;
    tasksChanged_.notify_all();
  }).detach();
}

void ManualDispatch::sleep(Duration duration) {
  std::unique_lock lock(mutex_);
  Waiter waiter;
  waiter.until = now_ + duration.count();
  // A zero or negative duration returns without parking.
  if (now_ >= waiter.until) return;
  // Counted as parked until the clock passes the end; whoever moves it counts the wake-up.
  park(waiter);
  clockMoved_.wait(lock, [&] { return waiter.timedOut; });
}

void ManualDispatch::moveClockLocked(std::int64_t to) {
  if (to <= now_) return;
  now_ = to;
  // Ends each wait whose end is reached. A waiter with until 300 times out when the clock reaches
  // 300, not at 299.
  for (auto it = timedWaits_.begin(); it != timedWaits_.end();) {
    Waiter* waiter = *it;
    if (waiter->until > now_) {
      ++it;
      continue;
    }
    it = timedWaits_.erase(it);
    waiter->timedOut = true;
    if (waiter->parked) {
      waiter->parked = false;
      --parkedTasks_;
    }
  }
  clockMoved_.notify_all();
  tasksChanged_.notify_all();
}

bool ManualDispatch::settleTasks(Duration timeout) {
  std::unique_lock lock(mutex_);
  // With no tasks at all, the predicate holds at once.
  return tasksChanged_.wait_for(lock, timeout, [&] { return parkedTasks_ == liveTasks_; });
}

int ManualDispatch::runningTasks() const {
  std::lock_guard lock(mutex_);
  return liveTasks_;
}

std::exception_ptr ManualDispatch::takeTaskFailure() {
  std::lock_guard lock(mutex_);
  return std::exchange(taskFailure_, nullptr);
}

std::int64_t ManualDispatch::uptimeNanos() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualDispatch::unixTimeNanos() const {
  std::lock_guard lock(mutex_);
  return unixAtZero_ + now_;
}

void ManualDispatch::setUnixTime(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  // Keeps an offset, so calendar time moves with the clock: with now_ at 2 s, setting 100 s stores
  // 98 s, and after a 3 s advance the result is 101 s.
  unixAtZero_ = nanos - now_;
}

int ManualDispatch::blockedWaits() const {
  std::lock_guard lock(mutex_);
  return blockedWaits_;
}

std::size_t ManualDispatch::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void ManualDispatch::schedule(const std::shared_ptr<ManualQueue>& queue, std::int64_t due, Task task) {
  std::lock_guard lock(mutex_);
  // Key orders by due time, then sequence, so tasks due at the same time run in submission order.
  items_.emplace(Key{due, nextSeq_++}, Item{queue, std::move(task)});
}

void ManualDispatch::runDue(std::int64_t until) {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      auto first = items_.begin();
      if (first == items_.end() || first->first.due > until) break;
      // Moves the clock first, so the task sees its own due time and waits ending by then are
      // released before it runs.
      moveClockLocked(first->first.due);
      item = std::move(first->second);
      items_.erase(first);
    }
    // A task whose queue is gone is dropped. It runs outside the lock, so it can schedule more,
    // which this loop takes up if due by `until`.
    if (auto queue = item.queue.lock()) queue->run(item.task);
  }
}

void ManualDispatch::advance(Duration by) {
  std::int64_t target;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed before anything runs; a task that calls spend past it makes the final
    // move do nothing.
    target = now_ + by.count();
  }
  runDue(target);
  std::lock_guard lock(mutex_);
  moveClockLocked(target);
}

void ManualDispatch::spend(Duration by) {
  std::lock_guard lock(mutex_);
  // Nothing runs here; tasks that fall due wait for the next advance or runUntilIdle.
  moveClockLocked(now_ + by.count());
}

// The limit is taken once: tasks submitted with async during the run are included, but anything a
// spend makes due later is not.
void ManualDispatch::runUntilIdle() { runDue(uptimeNanos()); }

}  // namespace velmor::platform
