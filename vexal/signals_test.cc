// The signalfd source, on the test's own signals: blocked first, then sent
// to the process, then taken. No test waits: every deadline has passed
// when it is asked for, or a signal is pending.
#include "vexal/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vexal/clock.h"

namespace vexal {
namespace {

class SignalfdSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BlockServiceSignals());
    auto made = NewSignalfdSource(SteadyClock());
    ASSERT_TRUE(made) << made.error().text;
    source_ = std::move(*made);
  }
  void TearDown() override {
    // Nothing may stay pending for the next test, nor come through once
    // the signals are let through again.
    if (source_) {
      while (source_->WaitUntil(Clock::time_point{})) {
      }
    }
    UnblockServiceSignals();
  }

  std::unique_ptr<SignalSource> source_;
};

// Each signal of the set, sent to the process, is taken by the next wait
// at once, however far its deadline.
TEST_F(SignalfdSourceTest, PendingSignalIsTakenAtOnce) {
  for (const int signal : kServiceSignals) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(kill(getpid(), signal), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(source_->WaitUntil(SteadyClock().Now() + std::chrono::hours(1)), signal);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
}

// With nothing pending, a deadline that has passed ends the wait at once.
TEST_F(SignalfdSourceTest, PassedDeadlineGivesNothing) {
  EXPECT_EQ(source_->WaitUntil(SteadyClock().Now()), std::nullopt);
  EXPECT_EQ(source_->WaitUntil(Clock::time_point{}), std::nullopt);
}

// The kernel keeps one pending signal of a kind: three of one kind are
// taken once; two kinds are taken once each, the lower number first.
TEST_F(SignalfdSourceTest, SignalsOfOneKindAreTakenOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  std::vector<int> taken;
  while (const std::optional<int> signal = source_->WaitUntil(SteadyClock().Now())) {
    taken.push_back(*signal);
  }
  EXPECT_EQ(taken, (std::vector<int>{SIGUSR1, SIGUSR2}));
}

}  // namespace
}  // namespace vexal
