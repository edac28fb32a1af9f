// Black-box runs of the built vexal executable. Every run here ends during
// start-up: each configuration it reaches names no token or no host, cannot
// be read, or names an address source that is none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/program_under_test.h"
#include "vexal/build_config.h"

extern char** environ;

namespace vexal {
namespace {

namespace fs = std::filesystem;

// Belt and braces: should a run ever get past start-up, it finds no network.
class NoNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto entered = testing_support::EnterPrivateNetwork(); !entered) {
      std::fprintf(stderr, "note: runs share the host's network: %s\n",
                   entered.error().text.c_str());
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kNoNetwork =
    ::testing::AddGlobalTestEnvironment(new NoNetwork);

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

const std::string kBinary = testing_support::ProgramUnderTest(VEXAL_BINARY);

std::string Banner() {
  const std::string rule(40, '-');
  return std::string("welcome to our website ") + build::kWebsite + "\n" + rule + "\n" +
         "\xe8\x85\xbe\xe8\xae\xaf\xe6\x89\xa3\xe6\x89\xa3\xef\xbc\x9a" + build::kImNumber +
         "\n" + "\xe7\x94\xb5\xe5\xad\x90\xe9\x82\xae\xe7\xae\xb1\xef\xbc\x9a" + build::kEmail +
         "\n" + rule + "\n";
}

std::string UsageText(const std::string& program, const std::string& quoted_default) {
  return "Usage of " + program + ":\n  -c string\n    \t (default " + quoted_default + ")\n";
}

std::string Quoted(const std::string& plain_path) { return "\"" + plain_path + "\""; }

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
};

struct Command {
  std::string executable = kBinary;
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;                // "" keeps the test's own
  bool merge_stderr = false;      // standard error into the stdout pipe
  // Standard output into a pipe whose read end is closed before the run:
  // every write to it fails with EPIPE (or raises SIGPIPE).
  bool stdout_reader_gone = false;
};

std::string Describe(const Command& c) {
  std::string text = c.executable + " argv:";
  for (const std::string& a : c.argv) text += " [" + a + "]";
  if (!c.cwd.empty()) text += " in " + c.cwd;
  return text;
}

// Runs `command` to its end, capturing its output. A run that lasts longer
// than 20 s is killed.
Outcome Execute(const Command& command) {
  Outcome outcome;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  if (command.stdout_reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, command.merge_stderr ? out[1] : err[1], 2);
  if (!command.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  }
  const testing_support::Launch launch =
      testing_support::LaunchOf(command.executable, command.argv);
  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // SIGPIPE taken by default, as from a shell, whatever this process does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc =
      posix_spawn(&pid, launch.path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "spawn " << Describe(command) << ": " << std::strerror(rc);
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    ADD_FAILURE() << "still running after 20 s, killed: " << Describe(command);
  } else {
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return outcome;
}

Command At(std::string executable, std::vector<std::string> argv, std::string cwd = "") {
  Command c;
  c.executable = std::move(executable);
  c.argv = std::move(argv);
  c.cwd = std::move(cwd);
  return c;
}

Command Args(std::vector<std::string> args) {
  Command c;
  c.argv.push_back(kBinary);
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

// The built binary, run where it was built. Only runs that end before the
// configuration is read, or that name it with -c, use it: a vexal.ini may lie
// beside it.
TEST(CliTest, BannerBytes) {
  const Outcome o = Execute(Args({"-c="}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Banner());
  EXPECT_EQ(o.err, "");
}

const std::string& DefaultUsage() {
  static const std::string usage =
      UsageText(kBinary, Quoted(fs::path(RealPath(kBinary)).parent_path().string() + "/vexal.ini"));
  return usage;
}

TEST(CliTest, HelpShowsUsageWithStatus2) {
  for (const std::string arg : {"-h", "-help", "--help", "--h", "-h=1", "-help="}) {
    const Command c = Args({arg});
    SCOPED_TRACE(Describe(c));
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, DefaultUsage());
  }
}

TEST(CliTest, BadCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1", "-c", "a"}, "flag provided but not defined: -x\n"},
      {{"-c", "a", "-cfg", "b"}, "flag provided but not defined: -cfg\n"},
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"-c", "a", "--c"}, "flag needs an argument: -c\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-c", "a", "---c=b"}, "bad flag syntax: ---c=b\n"},
  };
  for (const auto& t : cases) {
    const Command c = Args(t.args);
    SCOPED_TRACE(Describe(c));
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, t.message + DefaultUsage());
  }
}

// The banner is out before anything reaches standard error: with both on one
// pipe the bytes come in order.
TEST(CliTest, BannerPrecedesMessages) {
  Command c = Args({"-x"});
  c.merge_stderr = true;
  const Outcome o = Execute(c);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, Banner() + "flag provided but not defined: -x\n" + DefaultUsage());
}

// Standard output into a pipe whose reader has gone: the banner is lost
// (EPIPE; SIGPIPE is ignored from the start), and the run goes on as ever.
TEST(CliTest, StandardOutputWhoseReaderHasGone) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 2, DefaultUsage()},
      {{"-c="}, 0, ""},
  };
  for (const auto& t : cases) {
    Command c = Args(t.args);
    c.stdout_reader_gone = true;
    SCOPED_TRACE(Describe(c));
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, t.status);
    EXPECT_EQ(o.err, t.err);
  }
}

// Configurations that end start-up quietly: nothing after the banner.
TEST(CliTest, EmptyConfigurationsEndWithStatus0) {
  char pattern[] = "/tmp/vexal_cli.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string token_only =
      write("token.ini", "[common]\nid = 12345\ntoken = abcdef\n[other]\ndomain = x\n");
  const std::string hosts_only = write(
      "hosts.ini", "[common]\nid = 12345\n[domain<home>]\ndomain = example.org\nprefix = home\n");
  const std::string empty = write("empty.ini", "");
  const std::string binary = write("binary.ini", std::string("\0\xff\xfe[\n=\r\n[[", 11));
  // A whole configuration, but one byte over the 1 MiB read: it counts as
  // unreadable. Read, it would start the cycles and never end.
  const std::string complete =
      "[common]\nid = 12345\ntoken = abcdef\n[domain<home>]\ndomain = example.org\nprefix = home\n";
  const std::string oversized =
      write("oversized.ini", complete + ";" + std::string((1 << 20) - complete.size(), 'x'));
  // Only a regular file is read. A FIFO without a writer used to block the
  // open for ever, one with a writer the read; this one holds a whole
  // configuration, refused all the same (read, it would start the cycles).
  const std::string lone_fifo = dir + "/lone.fifo";
  const std::string fed_fifo = dir + "/fed.fifo";
  ASSERT_EQ(mkfifo(lone_fifo.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkfifo(fed_fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int feeder = open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feeder, 0) << std::strerror(errno);
  ASSERT_EQ(::write(feeder, complete.data(), complete.size()),
            static_cast<ssize_t>(complete.size()));

  const std::vector<std::string> cases[] = {
      {"-c", token_only},
      {"-c=" + hosts_only},
      {"--c", empty},
      {"-c", binary},
      {"-c", dir + "/missing.ini"},
      {"-c", dir},  // a directory
      {"-c", oversized},
      {"-c", "/dev/zero"},  // a character device, never ending
      {"-c", lone_fifo},
      {"-c", fed_fifo},
      {"-c="},
      {"-c", ""},
  };
  for (const auto& args : cases) {
    const Command c = Args(args);
    SCOPED_TRACE(Describe(c));
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, "");
  }
  close(feeder);
  fs::remove_all(dir);
}

// A word of "ipv4" or "ipv6" that names no source stops a configuration that
// is otherwise whole (read, it would start the cycles and never end): status
// 1, after the banner one line naming the key and its whole value.
TEST(CliTest, BadSourceEndsWithStatus1) {
  char pattern[] = "/tmp/vexal_cli.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string hosts =
      "\n[domain<home>]\ndomain = example.org\nprefix = home\n"
      "[domain<home6>]\ndomain = example.org\nprefix = home\ntype = AAAA\n";
  const struct {
    std::string common;  // lines of [common] after the token
    std::string message;
  } cases[] = {
      {"ipv4 = wan0\n", "配置项ipv4的值无效：wan0\n"},
      {"ipv4 = interface:wan0 https://api.ipify.org/ interface:\n",
       "配置项ipv4的值无效：interface:wan0 https://api.ipify.org/ interface:\n"},
      {"ipv4 = interface:wan0\nipv6 = interface:br-lan ftp://echo.example/\n",
       "配置项ipv6的值无效：interface:br-lan ftp://echo.example/\n"},
      {"ipv6 = https://api6.ipify.org/ interface:a/b\n",
       "配置项ipv6的值无效：https://api6.ipify.org/ interface:a/b\n"},
  };
  for (const auto& t : cases) {
    const std::string path = dir + "/vexal.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "[common]\nid = 12345\ntoken = abcdef\n" << t.common << hosts;
    const Command c = Args({"-c", path});
    SCOPED_TRACE(t.common);
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, t.message);
  }
  fs::remove_all(dir);
}

// A private copy of the binary in a temporary directory, so the configuration
// files beside it are the test's own.
class CopiedBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexal_cli.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = RealPath(pattern);
    ASSERT_TRUE(fs::create_directory(dir_ + "/bin"));
    binary_ = dir_ + "/bin/vexal";
    fs::copy_file(kBinary, binary_);
    fs::permissions(binary_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (notify_ >= 0) close(notify_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Starts recording the names of the files opened in `dir`.
  void Watch(const std::string& dir) {
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify_, 0);
    ASSERT_GE(inotify_add_watch(notify_, dir.c_str(), IN_OPEN), 0);
  }

  // The names opened since Watch or the previous call.
  std::set<std::string> Opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(notify_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0) names.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

  std::string dir_;
  std::string binary_;
  int notify_ = -1;
};

TEST_F(CopiedBinaryTest, DefaultPathIsBesideTheExecutable) {
  Command c = At(binary_, {binary_, "-h"});
  Outcome o = Execute(c);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, Banner());
  EXPECT_EQ(o.err, UsageText(binary_, Quoted(dir_ + "/bin/vexal.ini")));

  // The usage names the program as invoked; the default stays absolute.
  c = At(binary_, {"./bin/vexal", "-x"}, dir_);
  o = Execute(c);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "flag provided but not defined: -x\n" +
                       UsageText("./bin/vexal", Quoted(dir_ + "/bin/vexal.ini")));

  c = At(binary_, {"", "-x"});
  o = Execute(c);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "flag provided but not defined: -x\n" +
                       UsageText("", Quoted(dir_ + "/bin/vexal.ini")));
}

TEST_F(CopiedBinaryTest, DefaultPathIsQuotedInTheUsage) {
  const std::string odd = dir_ + "/a \"q\"\\ \xe7\x94\xa8\t\x7f\xff";
  ASSERT_TRUE(fs::create_directory(odd));
  fs::rename(binary_, odd + "/vexal");
  const Outcome o = Execute(At(odd + "/vexal", {"vexal", "-help"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, UsageText("vexal", "\"" + dir_ + "/a \\\"q\\\"\\\\ \xe7\x94\xa8\\t\\x7f\\xff/vexal.ini\""));
}

// A program started through a symbolic link looks beside the real file.
TEST_F(CopiedBinaryTest, SymbolicLinksAreResolved) {
  ASSERT_TRUE(fs::create_directory(dir_ + "/links"));
  fs::create_symlink(binary_, dir_ + "/links/absolute");
  fs::create_symlink("../bin/vexal", dir_ + "/links/relative");
  fs::create_symlink("relative", dir_ + "/links/chained");
  fs::create_directory_symlink(dir_ + "/bin", dir_ + "/bin-link");
  for (const std::string& link : {dir_ + "/links/absolute", dir_ + "/links/relative",
                                 dir_ + "/links/chained", dir_ + "/bin-link/vexal"}) {
    SCOPED_TRACE(link);
    const Outcome o = Execute(At(link, {link, "-h"}));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, UsageText(link, Quoted(dir_ + "/bin/vexal.ini")));
  }
}

// Which configuration file a command line reads, seen from the files opened.
// Every file here leaves the configuration Empty: a token without host or
// hosts without token.
TEST_F(CopiedBinaryTest, ConfigurationFileRead) {
  const std::string bin = dir_ + "/bin";
  Write(bin + "/vexal.ini", "[common]\nid = 1\ntoken = t\n");
  Write(bin + "/other.ini", "[domain<a>]\ndomain = example.org\nprefix = a\n");
  Write(bin + "/-x", "[domain<b>]\ndomain = example.org\nprefix = b\n");
  Write(bin + "/extra", "[common]\nid = 2\ntoken = u\n");
  Watch(bin);
  const std::string other = bin + "/other.ini";
  const struct {
    std::vector<std::string> args;
    std::string read;  // the one file opened; "" for none
  } cases[] = {
      {{}, "vexal.ini"},
      {{"-c", other}, "other.ini"},
      {{"-c=" + other}, "other.ini"},
      {{"--c", other, "extra"}, "other.ini"},
      // Parsing stops at the first non-option, or at "-" alone.
      {{"extra", "-c", other}, "vexal.ini"},
      {{"-", "-c", other}, "vexal.ini"},
      {{"extra", "-x"}, "vexal.ini"},
      // "--" ends the options.
      {{"--", "-c", other}, "vexal.ini"},
      {{"-c", other, "--", "-c", "vexal.ini"}, "other.ini"},
      // The last -c wins; the value after -c is taken as it is.
      {{"-c", "vexal.ini", "-c", other}, "other.ini"},
      {{"-c", "-x"}, "-x"},
      {{"-c", "--"}, ""},  // no such file
  };
  for (const auto& t : cases) {
    Command c = At(binary_, {binary_}, bin);
    c.argv.insert(c.argv.end(), t.args.begin(), t.args.end());
    SCOPED_TRACE(Describe(c));
    const Outcome o = Execute(c);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Banner());
    EXPECT_EQ(o.err, "");
    std::set<std::string> opened = Opened();
    opened.erase("vexal");  // the executable itself
    EXPECT_EQ(opened, t.read.empty() ? std::set<std::string>{}
                                     : std::set<std::string>{t.read});
  }
}

}  // namespace
}  // namespace vexal
