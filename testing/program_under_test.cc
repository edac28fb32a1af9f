#include "testing/program_under_test.h"

#include <cstdlib>

namespace testing_support {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string ProgramUnderTest(const std::string& built) {
  const std::string chosen = Variable("VEXAL_BINARY");
  return chosen.empty() ? built : chosen;
}

Launch LaunchOf(const std::string& executable, const std::vector<std::string>& argv) {
  const std::string runner = Variable("VEXAL_RUNNER");
  if (runner.empty()) return Launch{executable, argv};
  Launch launch{runner, {runner, executable}};
  launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
  return launch;
}

std::vector<std::string> CommandLine(const std::string& executable,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  return LaunchOf(executable, argv).argv;
}

}  // namespace testing_support
