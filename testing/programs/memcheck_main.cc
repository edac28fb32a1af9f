// vexal_memcheck: one run of the shipped vexal binary under valgrind's
// memcheck, in a private network with the stand-ins (testing/world.h), for
// three update cycles that take the program through its main paths and
// its error paths; then the process is ended with SIGTERM, as a service
// manager would end it (the program takes it and exits with status 0 at
// once, without freeing anything), and valgrind's report is read.
//
//   vexal_memcheck <path of vexal> <valgrind log file>
//
// Cycle 1: two hosts updated, one fails (its record is missing).
// Cycle 2: only the failed host is tried again; its listing comes back as
//          truncated JSON, so it fails again.
// Cycle 3: the address changes and the record appears; the first update
//          is answered with an HTML error page, the others succeed.
//
// Passes when the log lines are as above and valgrind reports no error:
// no invalid access and no definitely lost block (memory still reachable
// when the process ends is no leak: there is no shutdown path).
// Reports inside third-party libraries that are known to be harmless are
// suppressed by testing/valgrind.supp, where each is explained.
// Exits 0 on success, 1 on failure, 77 when the private network cannot be
// made.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/standin.h"
#include "testing/world.h"

using namespace std::chrono_literals;
using testing_support::Fault;
using testing_support::MakeRecord;
using testing_support::ChildProcess;
using testing_support::FailedLine;
using testing_support::LogMessage;
using testing_support::UpdatedLine;
using testing_support::World;

namespace {

constexpr char kFirst[] = "198.51.100.7";
constexpr char kSecond[] = "203.0.113.200";

void Say(const std::string& text) {
  std::printf("vexal_memcheck: %s\n", text.c_str());
  std::fflush(stdout);
}

// Waits for `count` messages in all; compares those after `from` with
// `want`. Returns "" or the mismatch.
std::string Expect(ChildProcess& vexal, size_t from, const std::vector<std::string>& want,
                   std::chrono::seconds timeout) {
  const auto lines = vexal.WaitForStderrLines(from + want.size(), timeout);
  std::vector<std::string> got;
  for (size_t i = from; i < lines.size(); ++i) got.push_back(LogMessage(lines[i]));
  if (got == want) return "";
  std::string text = "wrote:";
  for (const auto& g : got) text += "\n    " + g;
  text += "\n  want:";
  for (const auto& w : want) text += "\n    " + w;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path of vexal> <valgrind log file>\n", argv[0]);
    return 2;
  }
  const std::string vexal_path = argv[1];
  const std::string log_path = argv[2];

  auto created = World::Create();
  if (!created) {
    Say("cannot build the private network: " + created.error().text);
    return 77;
  }
  World& world = **created;
  if (auto api = world.StartApi(); !api) {
    Say(api.error().text);
    return 1;
  }
  if (auto echo = world.StartEcho(); !echo) {
    Say(echo.error().text);
    return 1;
  }
  world.echo().SetEchoText(kFirst);
  world.api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                      MakeRecord("12", "mail", "MX", "192.0.2.9")});
  world.api().SetZone("example.net", {MakeRecord("21", "www", "AAAA", "2001:db8::1"),
                                      MakeRecord("22", "www", "A", "192.0.2.2")});
  const std::string config = world.WriteConfig(
      {{"example.com", "home"}, {"example.com", "ghost"}, {"example.net", "www"}});

  std::remove(log_path.c_str());
  const auto start = std::chrono::steady_clock::now();
  ChildProcess vexal({"/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full",
                      "--errors-for-leak-kinds=definite",
                      "--track-origins=yes",
                      std::string("--suppressions=") + VALGRIND_SUPPRESSIONS,
                      "--log-file=" + log_path, vexal_path, "-c", config});
  if (!vexal.started()) {
    Say("valgrind did not start");
    return 1;
  }
  bool ok = true;
  const auto check = [&](const std::string& what, const std::string& problem) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char when[32];
    std::snprintf(when, sizeof when, " (at %.1f s)", at);
    if (problem.empty()) {
      Say(what + ": as expected" + when);
    } else {
      Say(what + ": " + problem + when);
      ok = false;
    }
  };

  check("cycle 1", Expect(vexal, 0,
                          {UpdatedLine(kFirst, "home.example.com"),
                           FailedLine(kFirst, "ghost.example.com"),
                           UpdatedLine(kFirst, "www.example.net")},
                          30s));
  Fault truncated;
  truncated.kind = Fault::Kind::kTruncatedJson;
  world.api().InjectFault("/Record.List", truncated);
  check("cycle 2", Expect(vexal, 3, {FailedLine(kFirst, "ghost.example.com")}, 45s));

  world.echo().SetEchoText(kSecond);
  world.api().SetRecord("example.com", MakeRecord("13", "ghost", "A", "192.0.2.3"));
  Fault html;
  html.kind = Fault::Kind::kHtml;
  html.status = 502;
  world.api().InjectFault("/Record.Ddns", html);
  check("cycle 3", Expect(vexal, 4,
                          {FailedLine(kSecond, "home.example.com"),
                           UpdatedLine(kSecond, "ghost.example.com"),
                           UpdatedLine(kSecond, "www.example.net")},
                          45s));
  if (!vexal.Running()) {
    check("process", "ended by itself");
  }

  // SIGTERM: the program's loop takes it and ends the process at once
  // with status 0, and valgrind writes its summary and leak report.
  vexal.Signal(SIGTERM);
  const auto status = vexal.Wait(120s);
  if (!status) {
    check("end", "valgrind did not finish within 120 s of SIGTERM");
    vexal.Kill();
  } else {
    check("end by SIGTERM", *status == 0 ? "" : "exit status " + std::to_string(*status));
  }

  std::ifstream in(log_path);
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  static const std::regex errors(R"(ERROR SUMMARY: ([0-9,]+) errors)");
  static const std::regex definite(R"(definitely lost: ([0-9,]+) bytes in ([0-9,]+) blocks)");
  static const std::regex killed(R"(Process terminating with default action of signal)");
  if (std::regex_search(report, killed)) {
    check("valgrind", "the report shows the process killed by a signal");
  }
  if (!std::regex_search(report, m, errors)) {
    check("valgrind", "no error summary in " + log_path);
  } else {
    check("valgrind errors", m[1] == "0" ? "" : m[1].str() + " errors");
  }
  const bool any_leak_line = std::regex_search(report, m, definite);
  check("valgrind definite leaks",
        !any_leak_line || m[1] == "0" ? "" : m[1].str() + " bytes in " + m[2].str() + " blocks");
  for (const char* key : {"in use at exit:", "definitely lost:", "indirectly lost:",
                          "possibly lost:", "still reachable:", "ERROR SUMMARY:"}) {
    const size_t at = report.find(key);
    if (at == std::string::npos) continue;
    Say("  " + report.substr(at, report.find('\n', at) - at));
  }
  if (!ok) {
    std::printf("---- %s\n%s----\n", log_path.c_str(), report.c_str());
  }
  Say(ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
