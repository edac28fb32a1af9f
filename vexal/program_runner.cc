#include "vexal/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace vexal {
namespace {

// What the child needs, made before the fork: after it, in a process with
// other threads, the child may call only async-signal-safe functions.
struct ChildPlan {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t parent;
  int max_fd;  // the descriptors to close when close_range(2) is missing
};

// The child's side, up to execve: never returns.
[[noreturn]] void BecomeProgram(const ChildPlan& plan) {
  setpgid(0, 0);
  // Killed with the thread that waits for it, should that thread end (with
  // the process) first.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != plan.parent) _exit(127);
  // The process blocks the signals its main loop takes and ignores
  // SIGPIPE; the program starts with neither.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd && dup2(null, fd) < 0) _exit(127);
  }
  bool closed = false;
#if defined(SYS_close_range)
  closed = syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#endif
  if (!closed) {
    for (int fd = 3; fd < plan.max_fd; ++fd) close(fd);
  }
  execve(plan.path, plan.argv.data(), plan.envp.data());
  _exit(127);
}

// A descriptor that becomes readable when `pid` has ended; -1 where the
// kernel has none (before Linux 5.3).
int OpenPidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
#else
  (void)pid;
  return -1;
#endif
}

timespec MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// Milliseconds from `now` until `deadline`, rounded up; 0 once it has
// passed.
int MillisecondsLeft(const timespec& now, const timespec& deadline) {
  const long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000 +
                       (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  const long long ms = (ns + 999'999) / 1'000'000;
  return static_cast<int>(ms > 1'000'000 ? 1'000'000 : ms);
}

// Reaps `pid`, waiting for it; its wait status, or -1.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

ProgramExit ExitOf(int status) {
  if (WIFSIGNALED(status)) return {ProgramExit::Kind::kSignaled, WTERMSIG(status)};
  return {ProgramExit::Kind::kExited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ForkRunner : public ProgramRunner {
 public:
  explicit ForkRunner(std::chrono::milliseconds limit) : limit_(limit) {}

  ProgramExit Run(const std::string& path, std::span<const std::string> args,
                  std::span<const std::string> env) override {
    std::vector<std::string> environment(env.begin(), env.end());
    bool has_path = false;
    for (const std::string& e : environment) has_path = has_path || e.starts_with("PATH=");
    if (!has_path) {
      const char* own = std::getenv("PATH");
      environment.push_back(std::string("PATH=") + (own != nullptr && *own != '\0' ? own : kDefaultPath));
    }
    std::vector<std::string> arguments;
    arguments.reserve(args.size() + 1);
    arguments.push_back(path);
    arguments.insert(arguments.end(), args.begin(), args.end());

    ChildPlan plan;
    plan.path = path.c_str();
    for (std::string& a : arguments) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (std::string& e : environment) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.parent = getpid();
    rlimit files{};
    plan.max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                      ? static_cast<int>(files.rlim_cur)
                      : 65536;

    const pid_t pid = fork();
    if (pid < 0) return {ProgramExit::Kind::kNotStarted, errno};
    if (pid == 0) BecomeProgram(plan);
    setpgid(pid, pid);  // as the child does: whichever comes first
    return Await(pid);
  }

 private:
  // Waits for `pid` until the limit, then kills its group; reaps it.
  ProgramExit Await(pid_t pid) {
    timespec deadline = MonotonicNow();
    const auto limit_ms = limit_.count();
    deadline.tv_sec += static_cast<time_t>(limit_ms / 1000);
    deadline.tv_nsec += static_cast<long>(limit_ms % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    const int pidfd = OpenPidfd(pid);
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (pidfd >= 0) close(pidfd);
        return ExitOf(status);
      }
      if (done < 0 && errno != EINTR) {
        if (pidfd >= 0) close(pidfd);
        return {ProgramExit::Kind::kExited, -1};
      }
      const int left = MillisecondsLeft(MonotonicNow(), deadline);
      if (left == 0) break;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, left);
      } else {
        // No pidfd: look again every 20 ms.
        const timespec step{0, (left < 20 ? left : 20) * 1'000'000L};
        nanosleep(&step, nullptr);
      }
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Reap(pid);
    if (pidfd >= 0) close(pidfd);
    return {ProgramExit::Kind::kTimedOut, 0};
  }

  const std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<ProgramRunner> NewProgramRunner(std::chrono::milliseconds limit) {
  return std::make_unique<ForkRunner>(limit);
}

}  // namespace vexal
