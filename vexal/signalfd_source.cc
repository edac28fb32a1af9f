// The signals for real: a signalfd read by ppoll(2) with the time left to
// the deadline.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "vexal/signals.h"

namespace vexal {
namespace {

sigset_t ServiceSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kServiceSignals) sigaddset(&set, signal);
  return set;
}

std::unexpected<Error> SystemError(const char* what, int error) {
  return Fail(std::string(what) + ": " + std::strerror(error));
}

class SignalfdSource final : public SignalSource {
 public:
  SignalfdSource(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  ~SignalfdSource() override { ::close(fd_); }
  SignalfdSource(const SignalfdSource&) = delete;
  SignalfdSource& operator=(const SignalfdSource&) = delete;

  std::optional<int> WaitUntil(Clock::time_point deadline) override {
    for (;;) {
      if (const std::optional<int> signal = take()) return signal;
      const Clock::time_point now = clock_.Now();
      if (now >= deadline) return std::nullopt;
      // Rounded up, so that the clock has reached the deadline on waking.
      const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - now);
      const auto secs = std::chrono::floor<std::chrono::seconds>(left);
      timespec timeout{};
      timeout.tv_sec = static_cast<time_t>(secs.count());
      timeout.tv_nsec = static_cast<long>((left - secs).count());
      pollfd pfd{fd_, POLLIN, 0};
      // EINTR (a stop and continue) and waking early both go round again.
      ::ppoll(&pfd, 1, &timeout, nullptr);
    }
  }

 private:
  // A pending signal, read without waiting; nullopt when there is none.
  std::optional<int> take() {
    signalfd_siginfo info;
    for (;;) {
      const ssize_t n = ::read(fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;  // EAGAIN: none pending
    }
  }

  const int fd_;
  Clock& clock_;
};

}  // namespace

Status BlockServiceSignals() {
  const sigset_t set = ServiceSet();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return SystemError("pthread_sigmask", error);
  }
  // An ignored signal is dropped as it comes, before a signalfd could see
  // it; one ignored by whoever started the process (nohup, a shell's
  // background job) is taken as well. Blocked, the default never runs.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (const int signal : kServiceSignals) sigaction(signal, &action, nullptr);
  return {};
}

void UnblockServiceSignals() {
  const sigset_t set = ServiceSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalSource>> NewSignalfdSource(Clock& clock) {
  const sigset_t set = ServiceSet();
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return SystemError("signalfd", errno);
  return std::make_unique<SignalfdSource>(fd, clock);
}

}  // namespace vexal
