#include "vexal/schedule.h"

#include <pthread.h>

#include <utility>

namespace vexal {

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock),
      period_(period),
      start_(clock.Now()),
      next_(start_ + period) {}

Clock::time_point Ticker::Wait() {
  const Clock::time_point due = next_;
  Clock::time_point taken = clock_.Now();
  if (taken < due) {
    // Nothing pending: the tick is taken the moment it falls due.
    do {
      clock_.SleepUntil(due);
    } while (clock_.Now() < due);
    taken = due;
  }
  // Ticks that fell due while this one was pending were dropped; the next
  // to be pending is the first grid point after the moment of taking.
  next_ = start_ + ((taken - start_) / period_ + 1) * period_;
  return due;
}

namespace {

void* RunTask(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  try {
    (*task)();
  } catch (...) {
    // Ends this task only.
  }
  return nullptr;
}

}  // namespace

bool StartDetachedTask(Task task) {
  // std::thread cannot set the stack size; pthread attributes can.
  std::unique_ptr<Task> owned;
  try {
    owned = std::make_unique<Task>(std::move(task));
  } catch (...) {
    return false;  // no memory: this cycle is lost
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = false;
  if (pthread_attr_setstacksize(&attr, kCycleStackSize) == 0 &&
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
    pthread_t thread;
    started = pthread_create(&thread, &attr, RunTask, owned.get()) == 0;
    if (started) owned.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attr);
  return started;
}

Schedule::Schedule(Clock& clock, TaskStarter start, Task cycle,
                   std::chrono::nanoseconds period)
    : clock_(clock),
      start_(std::move(start)),
      cycle_(std::move(cycle)),
      period_(period) {}

bool Schedule::startCycle(Task task) {
  // Claimed before the start, so that callers on several threads never
  // start more than the cap between them.
  int running = running_->load();
  do {
    if (running >= kMaxRunningCycles) return false;
  } while (!running_->compare_exchange_weak(running, running + 1));
  try {
    // Counted out when the cycle ends, however it ends.
    struct Ended {
      std::shared_ptr<std::atomic<int>> running;
      ~Ended() { running->fetch_sub(1); }
    };
    if (start_([cycle = std::move(task), running = running_] {
          Ended ended{running};
          cycle();
        })) {
      return true;
    }
  } catch (...) {
    // The starter could not start it (no memory for the task).
  }
  running_->fetch_sub(1);
  return false;
}

bool Schedule::StartNow(Task task) { return startCycle(std::move(task)); }

void Schedule::Start() {
  startCycle(cycle_);
  ticker_.emplace(clock_, period_);
}

Clock::time_point Schedule::Step() {
  const Clock::time_point due = ticker_->Wait();
  startCycle(cycle_);
  return due;
}

void Schedule::Run() {
  Start();
  for (;;) Step();
}

}  // namespace vexal
