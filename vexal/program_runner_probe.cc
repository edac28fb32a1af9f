// The program that program_runner_test runs: reports how it was started,
// or does what its first argument says.
//   report <file>   writes to <file>, one per line: "arg <a>" for each
//                   argument after <file>, "env <NAME=value>" for each
//                   variable, "fd <n>" for each open descriptor, "stdin
//                   eof" when standard input reads as empty, "null <n>" for
//                   each of 0, 1, 2 that is /dev/null, "pgrp own" when its
//                   process group is its own, and the "SigBlk:" and
//                   "SigIgn:" lines of /proc/self/status
//   hang <file>     starts a child that waits for ever, writes its own pid
//                   and the child's to <file>, one a line, then waits for
//                   ever
//   exit <n>        exits with status <n>
//   signal <n>      raises signal <n>, then exits with status 0
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "signal") {
    raise(std::atoi(argv[2]));
    return 0;
  }
  if (mode == "hang") {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    {
      std::ofstream out(argv[2]);
      out << getpid() << "\n" << child << "\n";
    }
    for (;;) pause();
  }
  if (mode != "report") return 2;
  std::vector<std::string> lines;
  for (int i = 3; i < argc; ++i) lines.push_back(std::string("arg ") + argv[i]);
  for (char** e = environ; *e != nullptr; ++e) lines.push_back(std::string("env ") + *e);
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      lines.push_back(std::string("fd ") + entry->d_name);
    }
    closedir(d);
  }
  char byte = 0;
  if (read(0, &byte, 1) == 0) lines.push_back("stdin eof");
  struct stat null_stat {};
  stat("/dev/null", &null_stat);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_stat.st_rdev) {
      lines.push_back("null " + std::to_string(fd));
    }
  }
  if (getpgrp() == getpid()) lines.push_back("pgrp own");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) lines.push_back(line);
  }
  // Written last, whole: the test reads it once the program has ended.
  std::ofstream out(argv[2]);
  for (const std::string& line : lines) out << line << "\n";
  return 0;
}
