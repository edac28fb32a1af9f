// Start-up, everything before the schedule: banner, command line,
// configuration.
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

// Makes the process not dumpable (prctl PR_SET_DUMPABLE 0): no core file
// is written for it, and only a process with CAP_SYS_PTRACE may read its
// memory (/proc/<pid>/mem, environ, ptrace), since that memory holds the
// API secrets in clear. Inherited by the process's threads, kept across
// fork, reset by execve. Returns whether the process is not dumpable now.
bool MakeNotDumpable();

// The log message for a configuration file that holds a secret and whose
// mode `mode` (as stat gives it) lets others read it, or its group when
// that is not the program's own (`own_group`: the file's group is the
// process's effective group, as in the systemd unit, where the file is
// root:vexal 0640 and only the service runs as group vexal):
// "警告：配置文件<path>可被其他用户读取，其中的密钥可能泄露\n"
// ("Warning: the configuration file <path> is readable by other users; the
// secret in it may leak"); "" when only its owner may read it. Only the
// file's own read bits count, not the directories above it.
std::string SecretFileWarning(std::string_view path, unsigned mode, bool own_group);

// The same for the file at `path` as it is now; "" when its mode cannot be
// read.
std::string SecretFileWarning(const std::string& path);

// What start-up decided: run the schedule on `config` when it holds a
// value, otherwise end the process with `exit_status`. `path` is the
// configuration file's path (read again on SIGHUP).
struct StartupOutcome {
  std::optional<Config> config;
  int exit_status = 0;
  std::string path = {};
};

// Start-up, everything before the schedule: makes the process not
// dumpable (MakeNotDumpable) and ignore SIGPIPE (before anything is
// written), writes the banner, parses the command line (a bad one writes
// the parser's message and the usage to standard error: exit status 2) and
// reads the configuration (Empty: exit status 0, nothing more written; a
// source that is not one: its line on standard error, exit status 1).
// Otherwise logs SecretFileWarning for the file read, if any, through the
// process logger, and returns the configuration to run with. Runs on the
// main thread; the logger's writer thread starts with the warning, so the
// signals the schedule reads must be blocked before it is called.
StartupOutcome Startup(int argc, char** argv);

}  // namespace vexal

#endif  // VEXAL_STARTUP_H_
