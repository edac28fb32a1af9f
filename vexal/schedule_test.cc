#include "vexal/schedule.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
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
  Schedule schedule(clock, [&](Task) { ++started; }, [] {});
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
        StartDetachedTask(std::move(task));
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

TEST(StartDetachedTaskTest, ReturnsBeforeTheTaskEnds) {
  std::latch release(1);
  std::latch ended(1);
  std::atomic<bool> done{false};
  StartDetachedTask([&] {
    release.wait();
    done = true;
    ended.count_down();
  });
  EXPECT_FALSE(done);  // still held by the latch
  release.count_down();
  ended.wait();
  EXPECT_TRUE(done);
}

TEST(StartDetachedTaskTest, ThrowingTaskEndsQuietly) {
  std::latch ended(1);
  StartDetachedTask([&] {
    struct Ender {
      std::latch& l;
      ~Ender() { l.count_down(); }
    } ender{ended};
    throw std::runtime_error("boom");
  });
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
