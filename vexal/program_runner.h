// Running a local program: the seam between the notifications of a
// [notify<label>] section with a "command" and the processes they start.
#ifndef VEXAL_PROGRAM_RUNNER_H_
#define VEXAL_PROGRAM_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vexal {

// How one run of a program ended.
struct ProgramExit {
  enum class Kind : uint8_t {
    kExited,      // it exited: `value` is its exit status
    kSignaled,    // a signal ended it: `value` is the signal
    kTimedOut,    // it outlasted the runner's limit and was killed
    kNotStarted,  // it could not be started: `value` is the errno
  };
  Kind kind = Kind::kExited;
  int value = 0;

  // Whether it exited with status 0.
  bool ok() const { return kind == Kind::kExited && value == 0; }
  bool operator==(const ProgramExit&) const = default;
};

// Runs programs and waits for them. Thread-safe: runs may overlap.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;

  // Runs the program at the absolute path `path` directly (never through a
  // shell) with the arguments `args` after its name, and the environment
  // `env` ("NAME=value" each); returns once it has ended, or has been
  // killed for outlasting the runner's limit.
  virtual ProgramExit Run(const std::string& path, std::span<const std::string> args,
                          std::span<const std::string> env) = 0;
};

// The default limit of one run.
inline constexpr std::chrono::milliseconds kProgramLimit{10'000};

// The PATH a program gets when the process has none.
inline constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The real runner. Each run forks a child that, before it executes the
// program: puts itself in a process group of its own, is killed when the
// thread that started it ends (PR_SET_PDEATHSIG), unblocks every signal and
// resets those the process ignores (SIGPIPE) to their default, opens
// /dev/null as standard input, output and error, and closes every other
// descriptor. The program's environment is `env` and PATH (the process's
// own, or kDefaultPath), nothing else of the process's. A program that
// runs longer than `limit` is killed with SIGKILL, its process group with
// it; every child is reaped. A program that cannot be executed ends the
// child with status 127, as a shell's would: kExited 127 (kNotStarted when
// no child could be made at all).
std::unique_ptr<ProgramRunner> NewProgramRunner(std::chrono::milliseconds limit = kProgramLimit);

}  // namespace vexal

#endif  // VEXAL_PROGRAM_RUNNER_H_
