#include "vexal/startup.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexal/build_config.h"
#include "vexal/config.h"
#include "vexal/flags.h"
#include "vexal/logger.h"

namespace vexal {
namespace {

// The target of /proc/self/exe: the running executable's absolute path with
// every symbolic link resolved; nullopt when the link cannot be read.
std::optional<std::string> ReadExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    // Possibly cut short: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

// The executable path, read on the first call only.
const std::optional<std::string>& ExecutablePath() {
  static const std::optional<std::string> path = ReadExecutablePath();
  return path;
}

// The lexically cleaned form of a slash-separated path: repeated "/" become
// one, "." elements are dropped, ".." removes the element before it (and is
// dropped at the root, kept at the start of a relative path), and there is no
// trailing "/". An empty result is "." ("/" for the root).
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

bool MakeNotDumpable() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

std::string SecretFileWarning(std::string_view path, unsigned mode, bool own_group) {
  if ((mode & S_IROTH) == 0 && ((mode & S_IRGRP) == 0 || own_group)) return "";
  return "警告：配置文件" + std::string(path) + "可被其他用户读取，其中的密钥可能泄露\n";
}

std::string SecretFileWarning(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  return SecretFileWarning(path, static_cast<unsigned>(info.st_mode), info.st_gid == getegid());
}

void Welcome() {
  const std::string rule(40, '-');
  // One write per line, so each line is out before anything that follows.
  WriteAll(STDOUT_FILENO, std::string("welcome to our website ") + build::kWebsite + "\n");
  WriteAll(STDOUT_FILENO, rule + "\n");
  WriteAll(STDOUT_FILENO, std::string("腾讯扣扣：") + build::kImNumber + "\n");
  WriteAll(STDOUT_FILENO, std::string("电子邮箱：") + build::kEmail + "\n");
  WriteAll(STDOUT_FILENO, rule + "\n");
}

std::string RelativeFileOf(const std::optional<std::string>& executable,
                           std::string_view file) {
  if (!executable) return std::string(file);
  const size_t slash = executable->rfind('/');
  const std::string dir = CleanPath(
      slash == std::string::npos ? std::string_view() : std::string_view(*executable).substr(0, slash + 1));
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += file;
  return out;
}

std::string RelativeFile(std::string_view file) {
  return RelativeFileOf(ExecutablePath(), file);
}

StartupOutcome Startup(int argc, char** argv) {
  // First of all: a core file of the process would hold the secrets.
  MakeNotDumpable();
  // A write to a pipe or socket whose reader has gone (standard output or
  // error into a closed pipe, a peer that hung up) fails with EPIPE, which
  // each writer handles, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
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
    return {std::nullopt, 2};
  }

  Result<Config> config = GetIniConfig(*path);
  if (!config) {
    WriteAll(STDERR_FILENO, config.error().text + "\n");
    return {std::nullopt, 1};
  }
  if (config->Empty()) return {std::nullopt, 0};
  // The file holds the secret the program runs with.
  if (const std::string warning = SecretFileWarning(*path); !warning.empty()) {
    ProcessLogger().Print(warning);
  }
  return {std::move(*config), 0, *path};
}

}  // namespace vexal
