#include "vexal/schedule.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <deque>
#include <utility>

#include "vexal/mutex.h"

namespace vexal {

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock),
      period_(period),
      start_(clock.Now()),
      next_(start_ + period) {}

Clock::time_point Ticker::Take(Clock::time_point taken) {
  const Clock::time_point due = next_;
  // Ticks that fell due while this one was pending were dropped; the next
  // to be pending is the first grid point after the moment of taking.
  next_ = start_ + ((std::max(taken, due) - start_) / period_ + 1) * period_;
  return due;
}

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
  return Take(taken);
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

// What the workers share; each worker holds it, as it may outlive the
// CycleWorkers object.
struct CycleWorkers::State {
  explicit State(int k) : keep(k) {}

  const int keep;
  mutable Mutex mu;
  CondVar handed_over;
  std::deque<Task> handed GUARDED_BY(mu);  // tasks for the workers that wait
  int workers GUARDED_BY(mu) = 0;
  int waiting GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;  // the object is gone: waiting workers end
};

CycleWorkers::CycleWorkers(int keep) : state_(std::make_shared<State>(keep)) {}

CycleWorkers::~CycleWorkers() {
  {
    MutexLock lock(state_->mu);
    state_->closed = true;
  }
  state_->handed_over.NotifyAll();
}

bool CycleWorkers::Start(Task task) {
  {
    MutexLock lock(state_->mu);
    // A worker that waits and has no task handed to it yet takes this one.
    if (state_->waiting > static_cast<int>(state_->handed.size())) {
      try {
        state_->handed.push_back(std::move(task));
      } catch (...) {
        return false;  // no memory: this cycle is lost
      }
      lock.Unlock();
      state_->handed_over.NotifyOne();
      return true;
    }
    ++state_->workers;
  }
  if (StartDetachedTask([state = state_, first = std::move(task)]() mutable {
        Serve(state, std::move(first));
      })) {
    return true;
  }
  MutexLock lock(state_->mu);
  --state_->workers;
  return false;
}

void CycleWorkers::Serve(const std::shared_ptr<State>& state, Task task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // Ends this task only.
    }
    task = nullptr;  // its captures go now, not when the next task comes
    MutexLock lock(state->mu);
    if (state->handed.empty()) {
      if (state->closed || state->waiting >= state->keep) {
        --state->workers;
        return;
      }
      ++state->waiting;
      while (state->handed.empty() && !state->closed) state->handed_over.Wait(state->mu);
      --state->waiting;
      if (state->handed.empty()) {
        --state->workers;
        return;
      }
    }
    task = std::move(state->handed.front());
    state->handed.pop_front();
  }
}

int CycleWorkers::Workers() const {
  MutexLock lock(state_->mu);
  return state_->workers;
}

int CycleWorkers::Waiting() const {
  MutexLock lock(state_->mu);
  return state_->waiting;
}

std::optional<SignalKind> KindOf(int signal) {
  switch (signal) {
    case SIGUSR2:
      return SignalKind::kCheck;
    case SIGUSR1:
      return SignalKind::kForce;
    case SIGHUP:
      return SignalKind::kReload;
    default:
      return std::nullopt;
  }
}

// The count of running cycles and, per kind, the task a signal starts and
// whether one runs or waits to. The cycles hold it too, as they may end
// after the schedule.
struct Schedule::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(TaskStarter starter) : start(std::move(starter)) {}

  struct Kind {
    Task task;             // empty: signals of the kind start nothing
    bool running = false;  // a cycle of the kind runs
    bool pending = false;  // one more is to start when it ends
  };

  // How a start went.
  enum class Started { kYes, kAtCap, kNoThread };

  // Starts one cycle running `task` unless too many run; returns whether
  // it started. `kind`: the kind whose cycle it is, if any; its end lets
  // the cycles that wait start. Thread-safe.
  bool StartCycle(Task task, std::optional<SignalKind> kind) {
    return TryStart(std::move(task), kind) == Started::kYes;
  }

  // As StartCycle, saying why a cycle did not start.
  Started TryStart(Task task, std::optional<SignalKind> kind) {
    // Claimed before the start, so that callers on several threads never
    // start more than the cap between them.
    int now = running.load();
    do {
      if (now >= kMaxRunningCycles) return Started::kAtCap;
    } while (!running.compare_exchange_weak(now, now + 1));
    try {
      if (start([cycle = std::move(task), kind, self = shared_from_this()] {
            try {
              cycle();
            } catch (...) {
              self->Ended(kind);
              throw;
            }
            self->Ended(kind);
          })) {
        return Started::kYes;
      }
    } catch (...) {
      // The starter could not start it (no memory for the task).
    }
    running.fetch_sub(1);
    return Started::kNoThread;
  }

  // An address event asks for a pass over `families`.
  void AskPass(unsigned families) {
    {
      MutexLock lock(mu);
      if (!pass) return;
      waiting_families |= families;
    }
    StartWaitingPass();
  }

  // Starts one pass over the families that wait, if any; they go on
  // waiting when it cannot start. Thread-safe.
  void StartWaitingPass() {
    for (;;) {
      unsigned families = 0;
      std::function<void(unsigned)> work;
      {
        MutexLock lock(mu);
        families = std::exchange(waiting_families, 0);
        work = pass;
      }
      if (families == 0) return;
      const Started started =
          TryStart([work = std::move(work), families] { work(families); }, std::nullopt);
      if (started == Started::kYes) return;
      {
        MutexLock lock(mu);
        waiting_families |= families;
      }
      // A cycle that ended after the cap was met and before the families
      // were put back found none waiting: try once more while there is
      // room, so that no pass waits for a cycle that will never end.
      if (started == Started::kNoThread || running.load() >= kMaxRunningCycles) return;
    }
  }

  // A cycle ended, however it ended: counted out, then the cycles that
  // wait to start are started.
  void Ended(std::optional<SignalKind> kind) {
    running.fetch_sub(1);
    if (kind) {
      MutexLock lock(mu);
      kinds[Index(*kind)].running = false;
    }
    StartPending();
  }

  // A signal asks for a cycle of `kind`.
  void Ask(SignalKind kind) {
    {
      MutexLock lock(mu);
      Kind& k = kinds[Index(kind)];
      if (!k.task) return;
      k.pending = true;
    }
    StartPending();
  }

  // Starts, in the order of the kinds, each cycle that waits to start and
  // whose kind runs none; stops at the first that cannot start, which goes
  // on waiting. Thread-safe.
  void StartPending() {
    // An address event's pass first: it is what a change waits for.
    StartWaitingPass();
    for (size_t i = 0; i < kKinds; ++i) {
      Task task;
      {
        MutexLock lock(mu);
        Kind& k = kinds[i];
        if (!k.pending || k.running) continue;
        k.pending = false;
        k.running = true;
        task = k.task;
      }
      if (StartCycle(std::move(task), static_cast<SignalKind>(i))) continue;
      MutexLock lock(mu);
      kinds[i].running = false;
      kinds[i].pending = true;
      return;
    }
  }

  static size_t Index(SignalKind kind) { return static_cast<size_t>(kind); }

  const TaskStarter start;
  std::atomic<int> running{0};
  Mutex mu;
  static constexpr size_t kKinds = 3;
  std::array<Kind, kKinds> kinds GUARDED_BY(mu);
  std::function<void(unsigned)> pass GUARDED_BY(mu);  // an address event's pass
  unsigned waiting_families GUARDED_BY(mu) = 0;       // of the events that found the cap
};

Schedule::Schedule(Clock& clock, TaskStarter start, Task cycle,
                   std::chrono::nanoseconds period)
    : clock_(clock),
      cycle_(std::move(cycle)),
      period_(period),
      shared_(std::make_shared<Shared>(std::move(start))) {
  shared_->kinds[Shared::Index(SignalKind::kCheck)].task = cycle_;
}

void Schedule::Listen(SignalSource& signals, Task force, Task reload) {
  signals_ = &signals;
  MutexLock lock(shared_->mu);
  shared_->kinds[Shared::Index(SignalKind::kForce)].task = std::move(force);
  shared_->kinds[Shared::Index(SignalKind::kReload)].task = std::move(reload);
}

void Schedule::Notify(ServiceManager& manager) {
  manager_ = &manager;
  if (const auto interval = manager.WatchdogInterval()) {
    // Half the interval, halved in microseconds and bounded before it is
    // counted in nanoseconds; and never a ping loop however short it is.
    const std::chrono::microseconds half =
        std::min<std::chrono::microseconds>(*interval / 2, kLongestPing);
    ping_every_ = std::max<std::chrono::nanoseconds>(half, std::chrono::milliseconds(1));
  }
}

int Schedule::Running() const { return shared_->running.load(); }

void Schedule::OnEvents(std::function<void(unsigned families)> pass) {
  MutexLock lock(shared_->mu);
  shared_->pass = std::move(pass);
}

void Schedule::StartPass(unsigned families) {
  if (families != 0) shared_->AskPass(families);
}

bool Schedule::StartNow(Task task) { return shared_->StartCycle(std::move(task), std::nullopt); }

void Schedule::ping(Clock::time_point now) {
  manager_->Notify("WATCHDOG=1");
  next_ping_ = now + *ping_every_;
}

void Schedule::Start() {
  shared_->StartCycle(cycle_, std::nullopt);
  ticker_.emplace(clock_, period_);
  if (manager_ == nullptr) return;
  manager_->Notify("READY=1");
  if (ping_every_) ping(clock_.Now());
}

Schedule::Stepped Schedule::Step() {
  const Clock::time_point entry = clock_.Now();
  // Cycles that signals asked for and that could not start yet.
  shared_->StartPending();
  for (;;) {
    const Clock::time_point now = clock_.Now();
    const Clock::time_point due = ticker_->Due();
    if (now >= due) {
      // A tick that was not pending when the step began is taken the
      // moment it falls due, however late the waking.
      ticker_->Take(entry < due ? due : entry);
      if (ping_every_) ping(now);
      shared_->StartCycle(cycle_, std::nullopt);
      return {Stepped::What::kTick, due, 0};
    }
    if (ping_every_ && now >= next_ping_) ping(now);
    const Clock::time_point deadline = ping_every_ ? std::min(due, next_ping_) : due;
    if (signals_ == nullptr) {
      clock_.SleepUntil(deadline);
      continue;
    }
    const std::optional<int> signal = signals_->WaitUntil(deadline);
    if (!signal) continue;
    const Clock::time_point at = clock_.Now();
    const std::optional<SignalKind> kind = KindOf(*signal);
    if (kind) {
      shared_->Ask(*kind);
    } else if (*signal == SIGTERM || *signal == SIGINT) {
      return {Stepped::What::kStop, at, *signal};
    }
    return {Stepped::What::kSignal, at, *signal};
  }
}

void Schedule::Run() {
  Start();
  while (Step().what != Stepped::What::kStop) {
  }
  if (manager_ != nullptr) manager_->Notify("STOPPING=1");
}

}  // namespace vexal
