// Start-up: banner, command line, configuration, then the schedule.
#ifndef VEXAL_STARTUP_H_
#define VEXAL_STARTUP_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexal {

// Writes the five-line banner to standard output, unbuffered.
void Welcome();

// `file` in the directory of `executable` (lexically cleaned); `file`
// itself when the executable path is unknown.
std::string RelativeFileOf(const std::optional<std::string>& executable,
                           std::string_view file);

// `file` beside the running executable, whose path is read once from
// /proc/self/exe.
std::string RelativeFile(std::string_view file);

// The program's entry point. Returns 0 when the configuration is Empty and
// 2 on a bad command line; otherwise runs the schedule and never returns.
int Main(int argc, char** argv);

}  // namespace vexal

#endif  // VEXAL_STARTUP_H_
