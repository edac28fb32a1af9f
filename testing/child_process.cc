#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, StderrMode stderr_mode,
                           const std::vector<std::string>& environment) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return;
  }
  if (stderr_mode == StderrMode::kUnread && fcntl(err[1], F_SETPIPE_SZ, 4096) < 0) {
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    return;
  }
  if (stderr_mode == StderrMode::kClosed) {
    // The one read end, closed-on-exec in the child: no reader is left.
    close(err[0]);
    err[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts as from a shell: SIGPIPE taken by default and no
  // signal blocked, whatever this process does (an ignored signal stays
  // ignored across exec, and something in a test process with the TLS
  // stand-ins ignores SIGPIPE), so that the program's own handling shows.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // This process's environment but for the names `environment` sets.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::ranges::any_of(environment, [&](const std::string& a) {
      return a.size() > name.size() && a.compare(0, name.size(), name) == 0 &&
             a[name.size()] == '=';
    });
    if (!replaced) env.push_back(*e);
  }
  for (const auto& a : environment) env.push_back(const_cast<char*>(a.c_str()));
  env.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return;
  }
  pid_ = pid;
  open_streams_ = stderr_mode == StderrMode::kClosed ? 1 : 2;
  out_reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd, &out_); });
  if (stderr_mode == StderrMode::kClosed) {
    // Nothing to read.
  } else if (stderr_mode == StderrMode::kUnread) {
    unread_err_ = err[0];
  } else {
    err_reader_ = std::thread([this, fd = err[0]] { ReadLoop(fd, &err_); });
  }
}

void ChildProcess::ReadStderr() {
  std::lock_guard lock(mu_);
  if (unread_err_ < 0) return;
  err_reader_ = std::thread([this, fd = unread_err_] { ReadLoop(fd, &err_); });
  unread_err_ = -1;
}

ChildProcess::~ChildProcess() {
  Kill();
  if (unread_err_ >= 0) {
    close(unread_err_);
    std::lock_guard lock(mu_);
    --open_streams_;
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::ReadLoop(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --open_streams_;
  changed_.notify_all();
}

static std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::vector<std::string> ChildProcess::StderrLines() const {
  std::lock_guard lock(mu_);
  return SplitLines(err_);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> ChildProcess::WaitForStderrLines(
    size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] {
    return SplitLines(err_).size() >= count || open_streams_ == 0;
  });
  return SplitLines(err_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (status_) return status_;
    }
    if (pid_ <= 0) return std::nullopt;
    int raw;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mu_);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::Running() {
  return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(pid_, signal);
}

}  // namespace testing_support
