#include "vexal/schedule.h"

#include <pthread.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <latch>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/clock.h"

namespace vexal {
namespace {

// The stack size that pthread_getattr_np reports for a thread started with
// the cycle stack. ThreadSanitizer enlarges the stacks of the threads it
// watches; musl reports the thread's whole mapping, the stack and its
// thread-local storage (less than a page more here), where glibc reports
// the stack asked for. A thread on the C library's default stack (8 MiB
// with glibc, 128 KiB with musl) fails either way.
void ExpectCycleStack(size_t reported) {
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(reported, kCycleStackSize);
#elif defined(__GLIBC__)
  EXPECT_EQ(reported, kCycleStackSize);
#else
  EXPECT_GE(reported, kCycleStackSize);
  EXPECT_LT(reported, kCycleStackSize + 16 * 1024);
#endif
}

using std::chrono::seconds;
using Secs = std::vector<long long>;
using testing_support::FakeClock;

Secs ToSecs(const std::vector<Clock::time_point>& ts) {
  Secs out;
  for (auto t : ts) out.push_back(FakeClock::Sec(t));
  return out;
}

TEST(ScheduleTest, FixedGridWithDroppedTicks) {
  struct Case {
    const char* name;
    Secs hold_after_start;  // main task held up after starting cycle i
    Secs late_wakeup;       // the i-th sleep wakes this late
    int steps;
    Secs want_starts;
    Secs want_dues;
    Secs want_sleeps;
  };
  const Case cases[] = {
      {"on time", {}, {}, 3, {0, 30, 60, 90}, {30, 60, 90}, {30, 60, 90}},
      {"late wake-up keeps the grid", {}, {0, 7, 0}, 3,
       {0, 30, 67, 90}, {30, 60, 90}, {30, 60, 90}},
      {"held 70 s: one pending tick, the rest dropped", {0, 70}, {}, 4,
       {0, 30, 100, 120, 150}, {30, 60, 120, 150}, {30, 120, 150}},
      {"held exactly one period", {0, 30}, {}, 3,
       {0, 30, 60, 90}, {30, 60, 90}, {30, 90}},
      {"held 29 s: nothing pending yet", {0, 29}, {}, 2,
       {0, 30, 60}, {30, 60}, {30, 60}},
      {"timer made after the first cycle started", {100}, {}, 2,
       {0, 130, 160}, {130, 160}, {130, 160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::vector<seconds> late;
    for (long long s : c.late_wakeup) late.push_back(seconds(s));
    clock.SetLateWakeups(late);
    std::vector<Clock::time_point> starts;
    int ran = 0;
    Schedule schedule(
        clock,
        [&](Task task) {
          starts.push_back(clock.Now());
          task();  // the fake starter runs it at once, taking no time
          size_t i = starts.size() - 1;
          if (i < c.hold_after_start.size()) {
            clock.Advance(seconds(c.hold_after_start[i]));
          }
          return true;
        },
        [&] { ++ran; });
    schedule.Start();
    std::vector<Clock::time_point> dues;
    for (int i = 0; i < c.steps; ++i) dues.push_back(schedule.Step().at);

    EXPECT_EQ(ToSecs(starts), c.want_starts);
    EXPECT_EQ(ToSecs(dues), c.want_dues);
    EXPECT_EQ(ToSecs(clock.sleeps()), c.want_sleeps);
    EXPECT_EQ(ran, c.steps + 1);
  }
}

TEST(ScheduleTest, FirstCycleStartsBeforeAnySleep) {
  FakeClock clock;
  int started = 0;
  Schedule schedule(clock, [&](Task) { return ++started > 0; }, [] {});
  schedule.Start();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A 45-second cycle runs on its own thread while the next cycles start at
// 30 s and 60 s: the schedule never waits for a cycle.
TEST(ScheduleTest, LongCycleDoesNotDelayTheNext) {
  FakeClock clock;
  std::atomic<bool> first_done{false};
  std::atomic<bool> first_timed_out{false};
  std::atomic<int> cycle_number{0};
  std::latch all_ended(3);
  struct Start {
    long long at;
    bool first_done;
  };
  std::vector<Start> starts;
  Schedule schedule(
      clock,
      [&](Task task) {
        starts.push_back({FakeClock::Sec(clock.Now()), first_done.load()});
        return StartDetachedTask(std::move(task));
      },
      [&] {
        if (cycle_number++ == 0) {
          if (!clock.BlockUntil(FakeClock::At(45))) first_timed_out = true;
          first_done = true;
        }
        all_ended.count_down();
      });
  schedule.Start();
  schedule.Step();
  schedule.Step();
  all_ended.wait();

  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].at, 0);
  EXPECT_EQ(starts[1].at, 30);
  EXPECT_FALSE(starts[1].first_done) << "the 30 s cycle waited for the first";
  EXPECT_EQ(starts[2].at, 60);
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(first_timed_out);
}

// Cycles held by the test: started, but not run until the test says so.
class HeldCycles {
 public:
  TaskStarter Starter() {
    return [this](Task task) {
      tasks_.push_back(std::move(task));
      return true;
    };
  }
  size_t started() const { return tasks_.size(); }
  // Runs (ends) the started cycle number `i`.
  void Finish(size_t i) {
    Task task = std::exchange(tasks_.at(i), nullptr);
    ASSERT_TRUE(task != nullptr) << "cycle " << i << " finished twice";
    task();
  }

 private:
  std::vector<Task> tasks_;
};

TEST(ScheduleTest, AtMostFourCyclesRunAtOnce) {
  static_assert(kMaxRunningCycles == 4);
  FakeClock clock;
  HeldCycles cycles;
  int ran = 0;
  Schedule schedule(clock, cycles.Starter(), [&] { ++ran; });
  schedule.Start();
  // Ticks 1 to 3 start the second to fourth cycle; ticks 4 and 5 find four
  // running and start none.
  std::vector<size_t> started_after_tick;
  for (int tick = 1; tick <= 5; ++tick) {
    schedule.Step();
    started_after_tick.push_back(cycles.started());
  }
  EXPECT_EQ(started_after_tick, (std::vector<size_t>{2, 3, 4, 4, 4}));
  EXPECT_EQ(schedule.Running(), 4);

  // One ends: the next tick starts one, the one after none again.
  cycles.Finish(1);
  EXPECT_EQ(schedule.Running(), 3);
  schedule.Step();
  EXPECT_EQ(cycles.started(), 5u);
  schedule.Step();
  EXPECT_EQ(cycles.started(), 5u);
  EXPECT_EQ(schedule.Running(), 4);

  // All end: the ticks start cycles again, one each.
  for (size_t i : {0, 2, 3, 4}) cycles.Finish(i);
  EXPECT_EQ(schedule.Running(), 0);
  schedule.Step();
  EXPECT_EQ(cycles.started(), 6u);
  EXPECT_EQ(ran, 5);
  // The ticks kept to their grid throughout.
  EXPECT_EQ(FakeClock::Sec(clock.Now()), 8 * 30);
}

// An address event's pass starts at once beside the cycles under way; one
// that finds kMaxRunningCycles running is not lost: the families of every
// event that found the cap make one pass, started as soon as a cycle ends,
// and a tick meanwhile starts none.
TEST(ScheduleTest, AddressEventAtTheCapPassesWhenACycleEnds) {
  FakeClock clock;
  HeldCycles cycles;
  std::vector<std::string> ran;
  Schedule schedule(clock, cycles.Starter(), [&] { ran.push_back("cycle"); });
  schedule.OnEvents([&](unsigned families) { ran.push_back("pass " + std::to_string(families)); });
  schedule.Start();
  schedule.StartPass(1);
  EXPECT_EQ(schedule.Running(), 2);
  cycles.Finish(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"pass 1"}));

  for (int tick = 1; tick <= 3; ++tick) schedule.Step();
  ASSERT_EQ(schedule.Running(), kMaxRunningCycles);
  ASSERT_EQ(cycles.started(), 5u);
  schedule.StartPass(1);
  schedule.StartPass(2);
  schedule.StartPass(1);
  schedule.Step();  // the tick of 120 s, at the cap
  EXPECT_EQ(cycles.started(), 5u);

  cycles.Finish(0);
  ASSERT_EQ(cycles.started(), 6u) << "the waiting pass did not start when a cycle ended";
  cycles.Finish(5);
  EXPECT_EQ(ran, (std::vector<std::string>{"pass 1", "cycle", "pass 3"}));
  // Nothing waits any more: the next ending starts nothing.
  cycles.Finish(2);
  EXPECT_EQ(cycles.started(), 6u);
  for (size_t i : {3, 4}) cycles.Finish(i);
  EXPECT_EQ(schedule.Running(), 0);
}

// A cycle that throws still counts as ended.
TEST(ScheduleTest, ThrowingCycleCountsAsEnded) {
  FakeClock clock;
  HeldCycles cycles;
  Schedule schedule(clock, cycles.Starter(), [] { throw std::runtime_error("boom"); });
  schedule.Start();
  EXPECT_EQ(schedule.Running(), 1);
  EXPECT_THROW(cycles.Finish(0), std::runtime_error);
  EXPECT_EQ(schedule.Running(), 0);
}

// A tick whose cycle cannot be started (the starter fails or throws) drops
// that cycle only: the schedule goes on, and no slot stays taken.
TEST(ScheduleTest, CycleThatCannotStartIsDroppedAlone) {
  struct Case {
    const char* name;
    std::function<bool()> fail;  // called instead of starting; returns false or throws
  };
  const Case cases[] = {
      {"starter says no thread", [] { return false; }},
      {"starter runs out of memory", []() -> bool { throw std::bad_alloc(); }},
      {"starter fails otherwise",
       []() -> bool { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    HeldCycles cycles;
    int calls = 0;
    const std::set<int> failing = {1, 2, 3, 4, 5, 7};  // the starter's calls that fail
    TaskStarter held = cycles.Starter();
    Schedule schedule(
        clock,
        [&](Task task) {
          if (failing.contains(calls++)) return c.fail();
          return held(std::move(task));
        },
        [] {});
    schedule.Start();  // call 0 starts
    for (int tick = 1; tick <= 8; ++tick) schedule.Step();
    // Calls 6 and 8 started; 9 more ticks fill the slots: the failed
    // starts took none.
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(cycles.started(), 3u);
    EXPECT_EQ(schedule.Running(), 3);
    schedule.Step();
    EXPECT_EQ(schedule.Running(), 4);
    schedule.Step();
    EXPECT_EQ(calls, 10) << "a fifth cycle was offered";
    for (size_t i = 0; i < cycles.started(); ++i) cycles.Finish(i);
    EXPECT_EQ(schedule.Running(), 0);
  }
}

// ------------------------------------------------------------ signals

using testing_support::FakeSignals;
using testing_support::RecordingServiceManager;
using Stepped = Schedule::Stepped;

// A schedule that listens to fake signals, with its cycles held: each
// started cycle waits until the test finishes it, and says, when it runs,
// which task it was ("tick", "check", "force", "reload").
class SignalFixture {
 public:
  SignalFixture() {
    schedule_.Listen(signals_, [this] { ran_.push_back("force"); },
                     [this] { ran_.push_back("reload"); });
  }

  // Finishes every cycle started so far, in order of start (and those that
  // start as they end); returns what ran.
  std::vector<std::string> FinishAll() {
    for (size_t i = finished_; i < cycles_.started(); i = ++finished_) cycles_.Finish(i);
    return std::exchange(ran_, {});
  }

  FakeClock clock_;
  FakeSignals signals_{clock_};
  HeldCycles cycles_;
  size_t finished_ = 0;
  std::vector<std::string> ran_;
  std::vector<long long> starts_;  // when each cycle started
  TaskStarter held_ = cycles_.Starter();
  Schedule schedule_{clock_,
                     [this](Task task) {
                       starts_.push_back(FakeClock::Sec(clock_.Now()));
                       return held_(std::move(task));
                     },
                     [this] { ran_.push_back("cycle"); }};
};

// Each signal's step: which cycle it starts, and when; the 30-second grid
// goes on as if no signal had come.
TEST(ScheduleSignalTest, EachSignalStartsItsCycleAtOnce) {
  struct Raised {
    int signal;
    long long at;
  };
  struct Case {
    const char* name;
    std::vector<Raised> raised;
    int steps;
    std::vector<std::string> want_steps;  // "tick@30", "signal 12@10", "stop 15@5"
    std::vector<long long> want_starts;   // the first cycle at 0 included
    std::vector<std::string> want_ran;
  };
  const auto sig = [](int n) { return std::to_string(n); };
  const Case cases[] = {
      {"SIGUSR2: a cycle at once", {{SIGUSR2, 10}}, 2,
       {"signal " + sig(SIGUSR2) + "@10", "tick@30"}, {0, 10, 30},
       {"cycle", "cycle", "cycle"}},
      {"SIGUSR1: the force task", {{SIGUSR1, 12}}, 2,
       {"signal " + sig(SIGUSR1) + "@12", "tick@30"}, {0, 12, 30},
       {"cycle", "force", "cycle"}},
      {"SIGHUP: the reload task", {{SIGHUP, 45}}, 3,
       {"tick@30", "signal " + sig(SIGHUP) + "@45", "tick@60"}, {0, 30, 45, 60},
       {"cycle", "cycle", "reload", "cycle"}},
      {"all three in one moment", {{SIGHUP, 5}, {SIGUSR1, 5}, {SIGUSR2, 5}}, 4,
       {"signal " + sig(SIGHUP) + "@5", "signal " + sig(SIGUSR1) + "@5",
        "signal " + sig(SIGUSR2) + "@5", "tick@30"},
       // Four running: the tick starts none.
       {0, 5, 5, 5}, {"cycle", "reload", "force", "cycle"}},
      {"SIGTERM: stop, nothing started", {{SIGTERM, 5}}, 1, {"stop " + sig(SIGTERM) + "@5"},
       {0}, {"cycle"}},
      {"SIGINT: stop", {{SIGINT, 31}}, 2, {"tick@30", "stop " + sig(SIGINT) + "@31"}, {0, 30},
       {"cycle", "cycle"}},
      {"a signal outside the set starts nothing", {{SIGWINCH, 7}}, 2,
       {"signal " + sig(SIGWINCH) + "@7", "tick@30"}, {0, 30}, {"cycle", "cycle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalFixture f;
    for (const Raised& r : c.raised) f.signals_.RaiseAt(r.signal, FakeClock::At(r.at));
    f.schedule_.Start();
    std::vector<std::string> steps;
    for (int i = 0; i < c.steps; ++i) {
      const Stepped step = f.schedule_.Step();
      const std::string at = "@" + std::to_string(FakeClock::Sec(step.at));
      switch (step.what) {
        case Stepped::What::kTick:
          steps.push_back("tick" + at);
          break;
        case Stepped::What::kSignal:
          steps.push_back("signal " + std::to_string(step.signal) + at);
          break;
        case Stepped::What::kStop:
          steps.push_back("stop " + std::to_string(step.signal) + at);
          break;
      }
    }
    EXPECT_EQ(steps, c.want_steps);
    EXPECT_EQ(f.starts_, c.want_starts);
    EXPECT_EQ(f.FinishAll(), c.want_ran);
    EXPECT_EQ(f.schedule_.Running(), 0);
  }
}

// A burst of signals of one kind while its cycle runs leaves one more to
// run after it, not one per signal; a kind's cycles never overlap, other
// kinds' and the ticks' are not held back by it.
TEST(ScheduleSignalTest, BurstAddsAtMostOneCycleOfEachKind) {
  SignalFixture f;
  f.schedule_.Start();  // the first cycle, held
  for (int i = 0; i < 1000; ++i) {
    f.signals_.RaiseAt(SIGUSR1, FakeClock::At(1));
    f.signals_.RaiseAt(SIGUSR2, FakeClock::At(1));
  }
  f.signals_.RaiseAt(SIGHUP, FakeClock::At(2));
  for (int i = 0; i < 2001; ++i) {
    ASSERT_EQ(f.schedule_.Step().what, Stepped::What::kSignal);
  }
  // Running: the first cycle, one force, one check, one reload.
  EXPECT_EQ(f.starts_, (std::vector<long long>{0, 1, 1, 2}));
  EXPECT_EQ(f.schedule_.Running(), 4);

  // The tick at 30 s finds four running and starts none.
  EXPECT_EQ(f.schedule_.Step().what, Stepped::What::kTick);
  EXPECT_EQ(f.cycles_.started(), 4u);

  // As the held cycles end, the one more of force and of check start, and
  // no more after them.
  EXPECT_EQ(f.FinishAll(), (std::vector<std::string>{"cycle", "force", "cycle", "reload",
                                                     "force", "cycle"}));
  EXPECT_EQ(f.cycles_.started(), 6u);
  EXPECT_EQ(f.schedule_.Running(), 0);

  // Later signals start their cycles again.
  f.signals_.Raise(SIGUSR1);
  f.schedule_.Step();
  EXPECT_EQ(f.FinishAll(), std::vector<std::string>{"force"});
}

// A signal that finds kMaxRunningCycles running waits: its cycle starts as
// soon as one ends, not at the next tick; a tick meanwhile starts none.
TEST(ScheduleSignalTest, SignalAtTheCapStartsWhenACycleEnds) {
  SignalFixture f;
  f.schedule_.Start();
  for (int i = 0; i < 3; ++i) f.schedule_.Step();  // ticks at 30, 60, 90
  ASSERT_EQ(f.schedule_.Running(), kMaxRunningCycles);
  f.signals_.RaiseAt(SIGHUP, FakeClock::At(100));
  EXPECT_EQ(f.schedule_.Step().what, Stepped::What::kSignal);
  EXPECT_EQ(f.cycles_.started(), 4u);

  f.clock_.Advance(seconds(5));
  f.cycles_.Finish(2);  // the tick's of 60 s ends at 105 s
  f.finished_ = 0;
  EXPECT_EQ(f.cycles_.started(), 5u);
  EXPECT_EQ(f.starts_.back(), 105);
  EXPECT_EQ(f.schedule_.Running(), kMaxRunningCycles);
  EXPECT_EQ(f.schedule_.Step().what, Stepped::What::kTick);  // 120 s: at the cap
  EXPECT_EQ(f.cycles_.started(), 5u);
  for (size_t i : {0, 1, 3, 4}) f.cycles_.Finish(i);
  EXPECT_EQ(f.schedule_.Running(), 0);
}

// The stop signals end Run at once, whatever runs: STOPPING=1 is the last
// word to the manager, and the cycles still running are left to it.
TEST(ScheduleSignalTest, RunEndsOnStopWithoutWaitingForCycles) {
  SignalFixture f;
  RecordingServiceManager manager;
  f.schedule_.Notify(manager);
  f.signals_.RaiseAt(SIGUSR2, FakeClock::At(40));
  f.signals_.RaiseAt(SIGTERM, FakeClock::At(45));
  f.schedule_.Run();
  EXPECT_EQ(FakeClock::Sec(f.clock_.Now()), 45);
  EXPECT_EQ(f.schedule_.Running(), 3);  // at 0, 30 and 40, all held
  EXPECT_EQ(manager.states(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  f.FinishAll();
}

// The watchdog: WATCHDOG=1 at start and at every tick, and at least every
// half interval, waking for it between ticks when that is shorter than
// the period. READY=1 comes once, after the first cycle has started.
TEST(ScheduleSignalTest, WatchdogPingsAtHalfTheInterval) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::optional<microseconds> watchdog;
    int ticks;
    Secs want_pings;
    Secs want_waits;  // the deadlines the loop waited for
  };
  const Case cases[] = {
      {"no watchdog", std::nullopt, 2, {}, {30, 60}},
      {"three minutes: the ticks are often enough", microseconds(180'000'000), 3,
       {0, 30, 60, 90}, {30, 60, 90}},
      {"one minute: exactly every tick", microseconds(60'000'000), 2, {0, 30, 60}, {30, 60}},
      {"20 s: every 10 s", microseconds(20'000'000), 2, {0, 10, 20, 30, 40, 50, 60},
       {10, 20, 30, 40, 50, 60}},
      {"24 s: every 12 s, again from each tick", microseconds(24'000'000), 2,
       {0, 12, 24, 30, 42, 54, 60}, {12, 24, 30, 42, 54, 60}},
      // Intervals whose count of nanoseconds would overflow: the ticks.
      {"the least that overflows", microseconds(9'223'372'036'854'776), 2, {0, 30, 60},
       {30, 60}},
      {"the largest count of microseconds", microseconds::max(), 2, {0, 30, 60}, {30, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalFixture f;
    RecordingServiceManager manager(c.watchdog, &f.clock_);
    f.schedule_.Notify(manager);
    f.schedule_.Start();
    for (int i = 0; i < c.ticks; ++i) {
      ASSERT_EQ(f.schedule_.Step().what, Stepped::What::kTick);
    }
    const std::vector<std::string> states = manager.states();
    const std::vector<Clock::time_point> times = manager.times();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], "READY=1");
    EXPECT_EQ(FakeClock::Sec(times[0]), 0);
    Secs pings;
    for (size_t i = 1; i < states.size(); ++i) {
      EXPECT_EQ(states[i], "WATCHDOG=1");
      pings.push_back(FakeClock::Sec(times[i]));
    }
    EXPECT_EQ(pings, c.want_pings);
    EXPECT_EQ(ToSecs(f.signals_.waits()), c.want_waits);
    EXPECT_EQ(f.starts_.size(), static_cast<size_t>(c.ticks) + 1);
    f.FinishAll();
  }
}

// The program's starter: a detached thread with the small cycle stack.
TEST(StartDetachedTaskTest, RunsOnADetachedThreadWithTheCycleStack) {
  std::latch ended(1);
  size_t stack = 0;
  int detach = -1;
  bool other_thread = false;
  const auto caller = pthread_self();
  ASSERT_TRUE(StartDetachedTask([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_getdetachstate(&attr, &detach);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(pthread_self(), caller);
    ended.count_down();
  }));
  ended.wait();
  EXPECT_TRUE(other_thread);
  ExpectCycleStack(stack);
  EXPECT_EQ(detach, PTHREAD_CREATE_DETACHED);
}

TEST(StartDetachedTaskTest, ReturnsBeforeTheTaskEnds) {
  std::latch release(1);
  std::latch ended(1);
  std::atomic<bool> done{false};
  ASSERT_TRUE(StartDetachedTask([&] {
    release.wait();
    done = true;
    ended.count_down();
  }));
  EXPECT_FALSE(done);  // still held by the latch
  release.count_down();
  ended.wait();
  EXPECT_TRUE(done);
}

TEST(StartDetachedTaskTest, ThrowingTaskEndsQuietly) {
  std::latch ended(1);
  ASSERT_TRUE(StartDetachedTask([&] {
    struct Ender {
      std::latch& l;
      ~Ender() { l.count_down(); }
    } ender{ended};
    throw std::runtime_error("boom");
  }));
  ended.wait();  // the process is still alive: nothing reached terminate
  SUCCEED();
}

// Waits (yielding, for at most 10 s of a loaded machine) until `done`
// holds: for what a worker does after its task has returned.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Where a task ran: its thread, and that thread's stack size.
struct Ran {
  pthread_t thread{};
  size_t stack = 0;
};

Ran WhereAmI() {
  Ran r;
  r.thread = pthread_self();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &r.stack);
    pthread_attr_destroy(&attr);
  }
  return r;
}

// One cycle after the other: the same thread every time, with the cycle
// stack, waiting between them; a task that throws leaves the worker to
// the next; a task's captures are released before its worker waits.
TEST(CycleWorkersTest, SequentialTasksShareOneThread) {
  CycleWorkers workers;
  std::vector<Ran> ran;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("task " + std::to_string(i));
    std::latch ended(1);
    ASSERT_TRUE(workers.Start([&, i, held] {
      ran.push_back(WhereAmI());
      ended.count_down();
      if (i == 1) throw std::runtime_error("ends this task only");
    }));
    ended.wait();
    ASSERT_TRUE(Eventually([&] { return workers.Waiting() == 1; }));
    EXPECT_EQ(workers.Workers(), 1);
    EXPECT_EQ(held.use_count(), 1) << "the task's captures outlive it";
  }
  ASSERT_EQ(ran.size(), 4u);
  for (const Ran& r : ran) {
    EXPECT_TRUE(pthread_equal(r.thread, ran[0].thread));
    EXPECT_FALSE(pthread_equal(r.thread, pthread_self()));
    ExpectCycleStack(r.stack);
  }
}

// Cycles that overlap each get a thread and run together; once they end,
// one worker is kept and the others end.
TEST(CycleWorkersTest, OverlappingTasksGetThreadsThatEndWithThem) {
  for (const int keep : {1, 2}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    CycleWorkers workers(keep);
    constexpr int kTasks = 3;
    std::latch all_running(kTasks);
    std::latch release(1);
    std::mutex mu;
    std::set<pthread_t> threads;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(workers.Start([&] {
        {
          std::lock_guard lock(mu);
          threads.insert(pthread_self());
        }
        all_running.count_down();
        release.wait();
      }));
    }
    all_running.wait();  // would never return if a task waited for another
    EXPECT_EQ(workers.Workers(), kTasks);
    EXPECT_EQ(threads.size(), static_cast<size_t>(kTasks));
    release.count_down();
    ASSERT_TRUE(Eventually([&] { return workers.Workers() == keep; }))
        << "workers alive: " << workers.Workers();
    EXPECT_EQ(workers.Waiting(), keep);

    // The next task goes to a kept worker: no thread is made for it.
    std::latch ended(1);
    pthread_t next{};
    ASSERT_TRUE(workers.Start([&] {
      next = pthread_self();
      ended.count_down();
    }));
    ended.wait();
    EXPECT_EQ(threads.count(next), 1u);
    EXPECT_LE(workers.Workers(), keep);
  }
}

// Tasks started faster than the worker ends them: each runs once.
TEST(CycleWorkersTest, EveryStartedTaskRunsOnce) {
  CycleWorkers workers;
  constexpr int kTasks = 200;
  std::atomic<int> runs{0};
  std::latch ended(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(workers.Start([&] {
      ++runs;
      ended.count_down();
    }));
  }
  ended.wait();
  EXPECT_EQ(runs.load(), kTasks);
  ASSERT_TRUE(Eventually([&] { return workers.Workers() == 1; }));
}

TEST(SteadyClockTest, PastDeadlineReturnsAtOnce) {
  Clock& clock = SteadyClock();
  const Clock::time_point t0 = clock.Now();
  clock.SleepUntil(t0 - seconds(1));
  clock.SleepUntil(t0);
  clock.SleepUntil(Clock::time_point{});
  const Clock::time_point t1 = clock.Now();
  EXPECT_GE(t1, t0);
  // The deadline is on the same clock as std::chrono::steady_clock.
  const auto diff = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(diff.count(), 0);
  EXPECT_LT(diff, seconds(1));
}

}  // namespace
}  // namespace vexal
