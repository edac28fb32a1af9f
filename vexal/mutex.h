// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (vexal/thread_annotations.h): the
// standard library's own types carry no annotations, so members guarded by
// a std::mutex cannot be checked.
#ifndef VEXAL_MUTEX_H_
#define VEXAL_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vexal/thread_annotations.h"

namespace vexal {

// A std::mutex, annotated as a lock. Not recursive; not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from its construction to its destruction, as std::unique_lock
// does, and may let it go and take it again in between (Unlock, Lock). Not
// copyable; used by one thread.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex, which is held.
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  // Takes the mutex again, after Unlock.
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::condition_variable waited on with a Mutex held. Each wait lets go
// of the mutex while it waits and holds it again when it returns; it may
// return without a notification (a spurious wake-up), so callers wait in a
// loop on their condition. Thread-safe.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits for a notification.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // Waits for a notification until `deadline` (on `Clock`). Returns false
  // when the deadline passed (already, or while waiting), true otherwise.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vexal

#endif  // VEXAL_MUTEX_H_
