// The schedule: an update cycle at once, then one on every tick of a
// 30-second periodic timer, each cycle a task of its own.
#ifndef VEXAL_SCHEDULE_H_
#define VEXAL_SCHEDULE_H_

#include <chrono>
#include <functional>
#include <optional>

#include "vexal/clock.h"

namespace vexal {

// The time between update cycles.
inline constexpr std::chrono::nanoseconds kCyclePeriod{30'000'000'000};

// A periodic timer on a fixed grid: the k-th tick (k >= 1) is due k periods
// after the timer was created, however late earlier ticks were taken. It
// holds at most one tick that has not been taken: a tick that falls due
// while one is pending is dropped, not queued. Used by one task only.
class Ticker {
 public:
  // The grid starts at clock.Now(). `clock` must outlive the ticker.
  Ticker(Clock& clock, std::chrono::nanoseconds period);

  // Takes the next tick: the pending one at once if one fell due since the
  // last tick was taken, otherwise sleeps until the next grid point.
  // Returns the time the tick was due.
  Clock::time_point Wait();

 private:
  Clock& clock_;
  const std::chrono::nanoseconds period_;
  const Clock::time_point start_;
  Clock::time_point next_;  // the tick that will be pending next
};

using Task = std::function<void()>;
// Starts `task` running on its own and returns without waiting for it.
using TaskStarter = std::function<void(Task)>;

// Runs `task` on a new detached thread. If no thread can be made the task
// is dropped; anything the task throws ends the task only.
void StartDetachedTask(Task task);

// The schedule's main task: starts `cycle` at once, then once per tick.
// Never waits for a cycle; cycles may overlap.
class Schedule {
 public:
  // `clock` must outlive the schedule.
  Schedule(Clock& clock, TaskStarter start, Task cycle,
           std::chrono::nanoseconds period = kCyclePeriod);

  // Starts the first cycle, then creates the timer. Called once, first.
  void Start();

  // Waits for the next tick and starts a cycle. Returns the tick's due
  // time. Start() must have been called.
  Clock::time_point Step();

  // Start(), then Step() for ever.
  [[noreturn]] void Run();

 private:
  Clock& clock_;
  const TaskStarter start_;
  const Task cycle_;
  const std::chrono::nanoseconds period_;
  std::optional<Ticker> ticker_;
};

}  // namespace vexal

#endif  // VEXAL_SCHEDULE_H_
