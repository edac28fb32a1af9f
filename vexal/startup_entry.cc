// The entry point, apart from the rest of start-up: it alone needs the
// schedule as the program runs it (and with it the transport), so a program
// that uses only start-up's helpers links without them.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "vexal/config.h"
#include "vexal/flags.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"
#include "vexal/startup.h"

namespace vexal {

int Main(int argc, char** argv) {
  Welcome();
  const std::string default_path = RelativeFile("vexal.ini");

  // Without even a program name there are no arguments either; the usage
  // then names the program "vexal".
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "vexal";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);

  const Result<std::string> path = ParseFlags(args, default_path);
  if (!path) {
    std::string message = path.error().text;
    if (!message.empty()) message += '\n';
    message += Usage(program, default_path);
    WriteAll(STDERR_FILENO, message);
    return 2;
  }

  // Read once and kept, unchanged, for the life of the process: every update
  // cycle reads it.
  static const Config config = GetIniConfig(*path);
  if (config.Empty()) return 0;
  RunSchedule(config);
}

}  // namespace vexal
