// Which vexal executable the black-box tests run, and how it is started.
//
// By default the tests run the program built beside them. Two environment
// variables make them run another build's program instead, such as one built
// for another machine and run by an emulator, while the tests themselves and
// the stand-ins stay on the build machine:
//
//   VEXAL_BINARY  the executable to run, instead of the built one;
//   VEXAL_RUNNER  a program that starts it: run as
//                   RUNNER EXECUTABLE ARGV0 [ARG...]
//                 it must run EXECUTABLE with the argument vector
//                 ARGV0 ARG... in the same process (exec, not fork), so that
//                 the process id the test holds is the program's.
//
// Under such a runner /proc/<pid>/cmdline shows the runner's argument vector,
// which holds EXECUTABLE, ARGV0 and every ARG as given.
#ifndef TESTING_PROGRAM_UNDER_TEST_H_
#define TESTING_PROGRAM_UNDER_TEST_H_

#include <string>
#include <vector>

namespace testing_support {

// The executable to run: VEXAL_BINARY when set and not empty, else `built`.
std::string ProgramUnderTest(const std::string& built);

// A process to start: the file and the whole argument vector.
struct Launch {
  std::string path;
  std::vector<std::string> argv;
};

// How to start `executable` so that it sees the argument vector `argv`
// (argv[0] included, which need not name the executable): directly, or
// through VEXAL_RUNNER when that is set and not empty.
Launch LaunchOf(const std::string& executable, const std::vector<std::string>& argv);

// The argument vector for ChildProcess (whose argv[0] is the file it starts)
// that runs `executable` with `args` after an argv[0] naming the executable.
std::vector<std::string> CommandLine(const std::string& executable,
                                     const std::vector<std::string>& args);

}  // namespace testing_support

#endif  // TESTING_PROGRAM_UNDER_TEST_H_
