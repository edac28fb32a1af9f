// A child process with its standard output and standard error captured, for
// black-box runs of the shipped binary.
#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Starts `argv` (argv[0] is the executable's path) with standard input from
// /dev/null, SIGPIPE taken by default and no signal blocked. Two reader
// threads collect standard output and standard error.
// All members are thread-safe; mu_ guards the captured text and the status.
class ChildProcess {
 public:
  enum class StderrMode {
    kRead,  // read from the start
    // Nobody reads it until ReadStderr(): a pipe of one page (4096 bytes),
    // so that writing to it blocks after a few dozen lines.
    kUnread,
    // A pipe whose read end is closed before the child starts: every write
    // to it fails with EPIPE (or raises SIGPIPE). Nothing is captured.
    kClosed,
  };

  // `environment`: "NAME=value" assignments that the child gets besides
  // (or instead of the same names in) this process's environment.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        StderrMode stderr_mode = StderrMode::kRead,
                        const std::vector<std::string>& environment = {});

  // With StderrMode::kUnread: starts reading standard error, from what the
  // pipe holds. Does nothing otherwise, or when called again.
  void ReadStderr();
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id; -1 when it did not start.
  pid_t pid() const { return pid_; }

  // Complete lines (without "\n") written to standard error so far.
  std::vector<std::string> StderrLines() const;
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error holds at least `count` complete lines or the
  // child has closed it; returns the lines seen by then.
  std::vector<std::string> WaitForStderrLines(size_t count,
                                              std::chrono::milliseconds timeout);

  // Waits for the child to end; returns its exit status (128 + signal for a
  // signal), or nullopt if it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // True while the child has not ended.
  bool Running();

  // SIGKILL and reap.
  void Kill();

  // Sends `signal` if the child still runs; does not wait or reap.
  void Signal(int signal);

 private:
  void ReadLoop(int fd, std::string* sink);

  pid_t pid_ = -1;
  int unread_err_ = -1;  // standard error's read end, until ReadStderr()
  std::thread out_reader_, err_reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_streams_ = 0;
  std::optional<int> status_;
};

}  // namespace testing_support

#endif  // TESTING_CHILD_PROCESS_H_
