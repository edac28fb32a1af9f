#include "vexal/clock.h"

#include <cerrno>
#include <ctime>

namespace vexal {
namespace {

class MonotonicClock : public Clock {
 public:
  time_point Now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) +
                      std::chrono::nanoseconds(ts.tv_nsec));
  }

  void SleepUntil(time_point deadline) override {
    const auto since_epoch = deadline.time_since_epoch();
    if (since_epoch.count() < 0) return;  // long past
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(
        std::chrono::nanoseconds(since_epoch - secs).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
           EINTR) {
    }
  }
};

}  // namespace

Clock& SteadyClock() {
  static MonotonicClock* const clock = new MonotonicClock;  // never destroyed
  return *clock;
}

}  // namespace vexal
