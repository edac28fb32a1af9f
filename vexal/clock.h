// The monotonic clock and sleeping, behind an interface so that code that
// waits can be driven by a fake clock in tests.
#ifndef VEXAL_CLOCK_H_
#define VEXAL_CLOCK_H_

#include <chrono>

namespace vexal {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current time; never goes backwards.
  virtual time_point Now() = 0;

  // Returns once Now() has reached `deadline`, at once if it already has.
  // Wakes only for the deadline, never in between.
  virtual void SleepUntil(time_point deadline) = 0;
};

// The system's monotonic clock (CLOCK_MONOTONIC). Sleeps on the absolute
// deadline, so interrupted sleeps resume without drift. Thread-safe; lives
// as long as the process.
Clock& SteadyClock();

}  // namespace vexal

#endif  // VEXAL_CLOCK_H_
