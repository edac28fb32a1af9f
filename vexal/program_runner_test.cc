// The real runner, with the probe program beside this test.
#include "vexal/program_runner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexal {
namespace {

using Kind = ProgramExit::Kind;
using Lines = std::vector<std::string>;

class ProgramRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vexal-runner-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
#if defined(VEXAL_TEST_CROSS)
    // Under qemu-user without binfmt_misc, a program of the target's
    // architecture cannot be started from the emulated one: the probe's
    // execve fails there, and only there.
    const std::vector<std::string> args = {"exit", "0"};
    if (NewProgramRunner()->Run(VEXAL_PROBE, args, {}) == ProgramExit{Kind::kExited, 127}) {
      GTEST_SKIP() << "the probe cannot be started on this machine (an emulated target)";
    }
#endif
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  static Lines Read(const std::string& path) {
    std::ifstream in(path);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static Lines With(const Lines& lines, std::string_view prefix) {
    Lines out;
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path dir_;
};

// The program gets its arguments as given, the environment given and PATH,
// /dev/null on 0, 1 and 2, no other descriptor, no blocked or ignored
// signal and a process group of its own, whatever the process has.
TEST_F(ProgramRunnerTest, ProgramGetsItsArgumentsAndEnvironmentAndNothingElse) {
  // What vexal's own process has, none of which may reach the program.
  ASSERT_EQ(setenv("VEXAL_TEST_LEAK", "secret", 1), 0);
  const int file = open(File("open-file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);

  const std::string report = File("report");
  const std::vector<std::string> args = {"report", report, "two words", "", "{host}", "ü\"'$x"};
  const std::vector<std::string> env = {"VEXAL_EVENT=updated", "VEXAL_MESSAGE=a b\nc"};
  const ProgramExit exit = NewProgramRunner()->Run(VEXAL_PROBE, args, env);

  std::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(file);
  close(pair[0]);
  close(pair[1]);
  unsetenv("VEXAL_TEST_LEAK");

  EXPECT_TRUE(exit.ok()) << static_cast<int>(exit.kind) << " " << exit.value;
  const Lines lines = Read(report);
  EXPECT_EQ(With(lines, "arg "), (Lines{"arg two words", "arg ", "arg {host}", "arg ü\"'$x"}));
  const char* path = std::getenv("PATH");
  const Lines expected_env = {"env VEXAL_EVENT=updated", "env VEXAL_MESSAGE=a b", "c",
                              std::string("env PATH=") + (path != nullptr ? path : kDefaultPath)};
  // The message's line break splits its line of the report.
  Lines got_env = With(lines, "env ");
  for (const std::string& l : lines) {
    if (l == "c") got_env.insert(got_env.begin() + 2, l);
  }
  EXPECT_EQ(got_env, expected_env);
  EXPECT_EQ(With(lines, "fd "), (Lines{"fd 0", "fd 1", "fd 2"}));
  EXPECT_EQ(With(lines, "stdin "), Lines{"stdin eof"});
  EXPECT_EQ(With(lines, "null "), (Lines{"null 0", "null 1", "null 2"}));
  EXPECT_EQ(With(lines, "pgrp "), Lines{"pgrp own"});
  EXPECT_EQ(With(lines, "SigBlk:"), Lines{"SigBlk:\t0000000000000000"});
  EXPECT_EQ(With(lines, "SigIgn:"), Lines{"SigIgn:\t0000000000000000"});
}

TEST_F(ProgramRunnerTest, PathGivenIsTheOneItGets) {
  const std::string report = File("report");
  const std::vector<std::string> args = {"report", report};
  const std::vector<std::string> env = {"PATH=/nowhere"};
  EXPECT_TRUE(NewProgramRunner()->Run(VEXAL_PROBE, args, env).ok());
  EXPECT_EQ(With(Read(report), "env "), Lines{"env PATH=/nowhere"});
}

TEST_F(ProgramRunnerTest, HowItEnded) {
  const std::string plain = File("plain");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";  // not executable
  struct Case {
    std::string path;
    std::vector<std::string> args;
    ProgramExit want;
  };
  const Case cases[] = {
      {VEXAL_PROBE, {"exit", "0"}, {Kind::kExited, 0}},
      {VEXAL_PROBE, {"exit", "3"}, {Kind::kExited, 3}},
      {VEXAL_PROBE, {"signal", std::to_string(SIGTERM)}, {Kind::kSignaled, SIGTERM}},
      {File("missing"), {}, {Kind::kExited, 127}},
      {plain, {}, {Kind::kExited, 127}},
  };
  auto runner = NewProgramRunner();
  for (const Case& c : cases) {
    const ProgramExit got = runner->Run(c.path, c.args, {});
    EXPECT_EQ(got, c.want) << c.path << " " << (c.args.empty() ? "" : c.args[0]) << ": "
                           << static_cast<int>(got.kind) << " " << got.value;
  }
}

// Whether process `pid` has ended: gone, or a zombie that its new parent
// has not reaped yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Whether process `pid` ends within 10 s. A signalled process ends when the
// kernel next runs it, which on a loaded machine is not at once.
bool EndsSoon(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A program that outlasts the limit is killed and reaped, the processes it
// started with it, and the run ends soon after the limit.
TEST_F(ProgramRunnerTest, KilledAtTheLimitAndReaped) {
  const std::string pid_file = File("pid");
  const std::vector<std::string> args = {"hang", pid_file};
  // Long enough for the probe to start on a loaded machine under a sanitizer.
  const auto limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const ProgramExit got = NewProgramRunner(limit)->Run(VEXAL_PROBE, args, {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.kind, Kind::kTimedOut);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(3));
  const Lines pids = Read(pid_file);
  ASSERT_EQ(pids.size(), 2u) << "the program did not start";
  const pid_t child = std::stoi(pids[0]);
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "still there, or never reaped";
  // Killed with its group: it ends when next run (it is not the runner's to
  // reap).
  const pid_t grandchild = std::stoi(pids[1]);
  EXPECT_TRUE(EndsSoon(grandchild)) << "the program's own child outlived it";
  if (!Ended(grandchild)) kill(grandchild, SIGKILL);
}

// A program still running when the process that ran it ends (vexal on
// SIGTERM, which waits for nothing) is killed with it.
TEST_F(ProgramRunnerTest, KilledWhenTheProcessThatRanItEnds) {
  const std::string pid_file = File("pid");
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const std::vector<std::string> args = {"hang", pid_file};
    NewProgramRunner()->Run(VEXAL_PROBE, args, {});
    _exit(0);
  }
  // Waits (yielding) for the program to have started.
  Lines pids;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pids.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    pids = Read(pid_file);
  }
  kill(helper, SIGKILL);
  int status = 0;
  waitpid(helper, &status, 0);
  ASSERT_EQ(pids.size(), 2u) << "the program did not start";
  const pid_t program = std::stoi(pids[0]);
  const pid_t its_child = std::stoi(pids[1]);
  EXPECT_TRUE(EndsSoon(program)) << "the program outlived the process that ran it";
  kill(program, SIGKILL);
  kill(its_child, SIGKILL);  // its own child is not the runner's to end
}

}  // namespace
}  // namespace vexal
