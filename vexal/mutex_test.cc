#include "vexal/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vexal {
namespace {

// A counter that one thread sets and another waits for, as the program's
// users of CondVar do.
struct Shared {
  Mutex mu;
  CondVar changed;
  int value GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaitUntilSaysWhetherTheDeadlinePassedOrANotificationCame) {
  Shared s;
  MutexLock lock(s.mu);
  // Passed already: no notification can come, the wait ends at once.
  EXPECT_FALSE(s.changed.WaitUntil(s.mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));

  // The setter needs the mutex, which only the wait lets go of: the loop
  // waits at least once, and its last wait ended by the notification.
  std::thread setter([&s] {
    MutexLock setting(s.mu);
    s.value = 1;
    s.changed.NotifyAll();
  });
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  bool notified = false;
  int waits = 0;
  while (s.value == 0) {
    notified = s.changed.WaitUntil(s.mu, far);
    ++waits;
  }
  lock.Unlock();
  setter.join();
  EXPECT_TRUE(notified);
  EXPECT_GE(waits, 1);
}

TEST(MutexLockTest, UnlockLetsAnotherThreadInAndLockTakesTheMutexAgain) {
  Shared s;
  MutexLock lock(s.mu);
  lock.Unlock();
  std::thread other([&s] {
    MutexLock theirs(s.mu);
    s.value = 7;
  });
  other.join();  // would never return were the mutex still held
  lock.Lock();
  EXPECT_EQ(s.value, 7);
}

}  // namespace
}  // namespace vexal
