#include "vexal/schedule.h"

#include <system_error>
#include <thread>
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

void StartDetachedTask(Task task) {
  try {
    std::thread([task = std::move(task)] {
      try {
        task();
      } catch (...) {
        // Ends this task only.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: this cycle is lost; the next tick tries again.
  }
}

Schedule::Schedule(Clock& clock, TaskStarter start, Task cycle,
                   std::chrono::nanoseconds period)
    : clock_(clock),
      start_(std::move(start)),
      cycle_(std::move(cycle)),
      period_(period) {}

void Schedule::Start() {
  start_(cycle_);
  ticker_.emplace(clock_, period_);
}

Clock::time_point Schedule::Step() {
  const Clock::time_point due = ticker_->Wait();
  start_(cycle_);
  return due;
}

void Schedule::Run() {
  Start();
  for (;;) Step();
}

}  // namespace vexal
