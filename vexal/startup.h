// Start-up: banner, command line, configuration, then the schedule.
#ifndef VEXAL_STARTUP_H_
#define VEXAL_STARTUP_H_

#include <optional>
#include <string>
#include <string_view>

#include "vexal/config.h"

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

// What start-up decided: run the schedule on `config` when it holds a
// value, otherwise end the process with `exit_status`. `path` is the
// configuration file's path (read again on SIGHUP).
struct StartupOutcome {
  std::optional<Config> config;
  int exit_status = 0;
  std::string path = {};
};

// Start-up, everything before the schedule: makes the process ignore
// SIGPIPE (before anything is written), writes the banner, parses the
// command line (a bad one writes the parser's message and the usage to
// standard error: exit status 2) and reads the configuration (Empty: exit
// status 0, nothing more written; a source that is not one: its line on
// standard error, exit status 1). Otherwise returns the configuration to
// run with. Runs on the main thread before any other exists.
StartupOutcome Startup(int argc, char** argv);

}  // namespace vexal

#endif  // VEXAL_STARTUP_H_
