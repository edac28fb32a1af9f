#include "vexal/schedule.h"

#include <pthread.h>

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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/clock.h"

namespace vexal {
namespace {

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
    for (int i = 0; i < c.steps; ++i) dues.push_back(schedule.Step());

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
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer enlarges the stacks of the threads it watches.
  EXPECT_GE(stack, kCycleStackSize);
#else
  EXPECT_EQ(stack, kCycleStackSize);
#endif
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
