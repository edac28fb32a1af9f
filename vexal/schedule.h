// The schedule: an update cycle at once, then one on every tick of a
// 30-second periodic timer, each cycle a task of its own; between the
// ticks, the signals that ask for a cycle at once or for the end, and the
// service manager's watchdog.
#ifndef VEXAL_SCHEDULE_H_
#define VEXAL_SCHEDULE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "vexal/clock.h"
#include "vexal/notify.h"
#include "vexal/signals.h"

namespace vexal {

// The time between update cycles.
inline constexpr std::chrono::nanoseconds kCyclePeriod{30'000'000'000};

// The longest time between two WATCHDOG=1 pings, whatever the watchdog's
// interval (the ticks ping far more often anyway). A longer one need not
// fit the clock's nanoseconds: WATCHDOG_USEC may name up to 2^63 - 1
// microseconds, and past 9223372036854775 (292 years) the count of
// nanoseconds would overflow.
inline constexpr std::chrono::hours kLongestPing{1};

// A periodic timer on a fixed grid: the k-th tick (k >= 1) is due k periods
// after the timer was created, however late earlier ticks were taken. It
// holds at most one tick that has not been taken: a tick that falls due
// while one is pending is dropped, not queued. Used by one task only.
class Ticker {
 public:
  // The grid starts at clock.Now(). `clock` must outlive the ticker.
  Ticker(Clock& clock, std::chrono::nanoseconds period);

  // The time the next tick falls due (or fell due, if it is pending).
  Clock::time_point Due() const { return next_; }

  // Takes the tick due at Due(), as if at `taken` (not before Due()): the
  // ticks that fell due up to `taken` are dropped, and the next is the
  // first grid point after it. Returns the time the tick was due.
  Clock::time_point Take(Clock::time_point taken);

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

// The program's cycle threads, kept from one cycle to the next: a task
// goes to a worker that waits for one, else to a new worker started with
// StartDetachedTask (the cycle stack, detached). A worker whose task ended
// takes a task handed over meanwhile, else waits for the next one, blocked
// without a time-out (no wake-ups while idle), unless `keep` workers wait
// already: then it ends. So the cycle of every tick runs on one long-lived
// thread (no thread made, no per-thread state of the libraries set up
// again), and cycles that overlap (the schedule's cap bounds them) get
// workers of their own that end with them.
//
// Thread-safe. Destroying the object lets the waiting workers end; the
// tasks under way go on, and their workers end after them.
class CycleWorkers {
 public:
  explicit CycleWorkers(int keep = 1);
  ~CycleWorkers();
  CycleWorkers(const CycleWorkers&) = delete;
  CycleWorkers& operator=(const CycleWorkers&) = delete;

  // Runs `task` on a waiting worker or on a new one. Returns false when no
  // thread could be made (the task is then dropped). Anything the task
  // throws ends that task only. The task is destroyed (its captures
  // released) when it ends, before its worker waits again.
  bool Start(Task task);

  // The workers alive (running a task or waiting), and those waiting.
  int Workers() const;
  int Waiting() const;

 private:
  struct State;
  static void Serve(const std::shared_ptr<State>& state, Task task);

  const std::shared_ptr<State> state_;
};

// At most this many cycles run at once: a tick that finds as many still
// running starts none. Cycles pile up only when DNSPod or the echo service
// answers slowly; more of them would only add requests to a service that
// is already struggling, and threads to a small machine.
inline constexpr int kMaxRunningCycles = 4;

// What a signal asks for: a cycle at once (SIGUSR2), forgetting what was
// published and then a cycle (SIGUSR1), re-reading the configuration and
// then a cycle (SIGHUP). Each kind runs one at a time: a signal that comes
// while a cycle of its kind runs leaves one more to start when it ends,
// however many come, so that a burst of signals adds at most one cycle of
// each kind to the one running.
enum class SignalKind { kCheck, kForce, kReload };

// The kind that `signal` asks for; nullopt for SIGTERM, SIGINT and any
// signal that asks for none.
std::optional<SignalKind> KindOf(int signal);

// The schedule's main task: starts `cycle` at once, then once per tick,
// unless kMaxRunningCycles cycles are still running. Never waits for a
// cycle; cycles may overlap. A cycle that cannot be started is dropped;
// the next tick tries again.
//
// With a SignalSource (Listen), it waits for its ticks there: a signal of
// kServiceSignals starts the cycle of its kind at once (SIGUSR2: `cycle`),
// within the same cap, the grid left as it is; SIGTERM and SIGINT end
// Run. A cycle of a kind that a signal asked for but that could not start
// (the cap reached, no thread) is started as soon as a cycle ends, or at
// the schedule's next waking.
//
// With a ServiceManager (Notify), it says READY=1 once the first cycle is
// started and, when the manager keeps a watchdog, WATCHDOG=1 at every tick
// and at least every half of the watchdog's interval, but no less often
// than every kLongestPing (waking for it between ticks when that is shorter
// than the period): only while the schedule's own loop runs, so that a
// loop that hangs is noticed. A watchdog of any length, up to the largest
// count of microseconds, is taken without overflow.
class Schedule {
 public:
  // `clock` must outlive the schedule.
  Schedule(Clock& clock, TaskStarter start, Task cycle,
           std::chrono::nanoseconds period = kCyclePeriod);

  // Waits on `signals` from now on, instead of sleeping on the clock;
  // SIGUSR1 starts `force`, SIGHUP `reload`. Called before Start, at most
  // once. `signals` must outlive the schedule.
  void Listen(SignalSource& signals, Task force, Task reload);

  // Tells `manager` READY=1, the watchdog's WATCHDOG=1 and, when Run ends,
  // STOPPING=1. Called before Start, at most once. `manager` must outlive
  // the schedule.
  void Notify(ServiceManager& manager);

  // Starts the first cycle, then creates the timer and says READY=1 (and
  // WATCHDOG=1). Called once, first.
  void Start();

  // What one Step did.
  struct Stepped {
    enum class What {
      kTick,    // a tick: `at` is its due time
      kSignal,  // a signal (`signal`) taken at `at`
      kStop,    // SIGTERM or SIGINT (`signal`) taken at `at`
    };
    What what = What::kTick;
    Clock::time_point at{};
    int signal = 0;
  };

  // Waits for the next tick or signal, sending the watchdog's pings while
  // it waits, and does what it asks: a tick starts a cycle unless
  // kMaxRunningCycles are running; a signal starts the cycle of its kind
  // (see SignalKind); a stop signal starts nothing. Start() must have been
  // called.
  Stepped Step();

  // Start(), then Step() until a stop signal; then says STOPPING=1 and
  // returns, without waiting for the cycles that still run. Without a
  // SignalSource it never returns.
  void Run();

  // Starts `task` at once as a cycle of its own, from any thread, unless
  // kMaxRunningCycles cycles are running (the schedule's own count with
  // it). Returns whether it started. Thread-safe; the schedule's grid is
  // left as it is.
  bool StartNow(Task task);

  // The work of an address event's pass over `families` (a FamilySet of
  // groups, vexal/cycle.h). Called before Start, at most once.
  void OnEvents(std::function<void(unsigned families)> pass);

  // An address event asks for a pass over `families`, from any thread:
  // it starts at once as a cycle of its own, as StartNow does, unless
  // kMaxRunningCycles cycles are running. Then the families wait, merged
  // with those of the other events that find the cap, and one pass over
  // them all starts as soon as a cycle ends (or at the schedule's next
  // waking, when it could not start for want of a thread). Does nothing
  // without OnEvents. Thread-safe; the grid is left as it is.
  void StartPass(unsigned families);

  // The cycles started and not yet ended. Thread-safe.
  int Running() const;

 private:
  // What the schedule shares with its cycles, which may outlive it.
  struct Shared;

  // Sends WATCHDOG=1 and sets the time of the next ping.
  void ping(Clock::time_point now);

  Clock& clock_;
  const Task cycle_;
  const std::chrono::nanoseconds period_;
  std::optional<Ticker> ticker_;
  SignalSource* signals_ = nullptr;
  ServiceManager* manager_ = nullptr;
  // Half the watchdog's interval, when there is one; and the next ping.
  std::optional<std::chrono::nanoseconds> ping_every_;
  Clock::time_point next_ping_{};
  const std::shared_ptr<Shared> shared_;
};

}  // namespace vexal

#endif  // VEXAL_SCHEDULE_H_
