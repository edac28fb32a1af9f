// Start-up: banner, command line, configuration, then the schedule.
#ifndef VEXAL_STARTUP_H_
#define VEXAL_STARTUP_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexal {

// Writes the five-line banner to standard output, unbuffered.
void Welcome();

// `file` in the directory of `executable`: the part before its last "/",
// lexically cleaned ("/" for the root, "." when there is no "/"), then "/"
// (none after the root) and `file`. Returns `file` itself when the
// executable path is unknown. Does not look at the file system.
std::string RelativeFileOf(const std::optional<std::string>& executable,
                           std::string_view file);

// `file` beside the running executable, whose path is read once, on the
// first call, from /proc/self/exe (symbolic links resolved); `file` itself
// when that link cannot be read. Thread-safe.
std::string RelativeFile(std::string_view file);

// The program's entry point (in startup_entry.cc). Returns 0 when the
// configuration is Empty and 2 on a bad command line; otherwise runs the
// schedule and never returns.
int Main(int argc, char** argv);

}  // namespace vexal

#endif  // VEXAL_STARTUP_H_
