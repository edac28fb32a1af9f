// The schedule: an update cycle at once, then one on every tick of a
// 30-second periodic timer, each cycle a task of its own.
#ifndef VEXAL_SCHEDULE_H_
#define VEXAL_SCHEDULE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
// Returns true when the task was started; false (or an exception) only
// when it will never run.
using TaskStarter = std::function<bool(Task)>;

// The stack of a cycle thread. A cycle's deepest use, measured on x86-64
// by painting the stack of a thread running real cycles (TLS exchanges
// through libcurl with OpenSSL, glibc's getaddrinfo through the hosts file
// and DNS; testing/programs/cycle_stack.cc prints the figures), is about
// 16 KiB, glibc's thread descriptor and TLS blocks at the top included.
// 256 KiB leaves a margin of more than 15 times that, for other
// architectures and library builds, and lets glibc's alloca use its full
// 64 KiB allowance (a quarter of the stack, at most 64 KiB).
inline constexpr size_t kCycleStackSize = 256 * 1024;

// Runs `task` on a new detached thread with a stack of kCycleStackSize.
// Returns false when no thread could be made (no memory, no thread left,
// pthread_create's error): the task is then dropped. Anything the task
// throws ends the task only.
bool StartDetachedTask(Task task);

// At most this many cycles run at once: a tick that finds as many still
// running starts none. Cycles pile up only when DNSPod or the echo service
// answers slowly; more of them would only add requests to a service that
// is already struggling, and threads to a small machine.
inline constexpr int kMaxRunningCycles = 4;

// The schedule's main task: starts `cycle` at once, then once per tick,
// unless kMaxRunningCycles cycles are still running. Never waits for a
// cycle; cycles may overlap. A cycle that cannot be started is dropped;
// the next tick tries again.
class Schedule {
 public:
  // `clock` must outlive the schedule.
  Schedule(Clock& clock, TaskStarter start, Task cycle,
           std::chrono::nanoseconds period = kCyclePeriod);

  // Starts the first cycle, then creates the timer. Called once, first.
  void Start();

  // Waits for the next tick and starts a cycle unless kMaxRunningCycles
  // are running. Returns the tick's due time. Start() must have been
  // called.
  Clock::time_point Step();

  // Start(), then Step() for ever.
  [[noreturn]] void Run();

  // Starts `task` at once as a cycle of its own, from any thread, unless
  // kMaxRunningCycles cycles are running (the schedule's own count with
  // it). Returns whether it started. Thread-safe; the schedule's grid is
  // left as it is.
  bool StartNow(Task task);

  // The cycles started and not yet ended. Thread-safe.
  int Running() const { return running_->load(); }

 private:
  // Starts one cycle running `task` unless too many run; returns whether
  // it started. Thread-safe.
  bool startCycle(Task task);

  Clock& clock_;
  const TaskStarter start_;
  const Task cycle_;
  const std::chrono::nanoseconds period_;
  std::optional<Ticker> ticker_;
  // Shared with the running cycles, which may outlive the schedule.
  const std::shared_ptr<std::atomic<int>> running_ =
      std::make_shared<std::atomic<int>>(0);
};

}  // namespace vexal

#endif  // VEXAL_SCHEDULE_H_
