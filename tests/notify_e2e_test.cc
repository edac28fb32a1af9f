// End-to-end runs of the shipped vexal binary with [notify<label>]
// sections, in the private network of testing/world.h: the second echo
// stand-in (echo2.example.org, over HTTPS with the world's trusted
// certificate) plays the targets that receive the requests, and a script
// in the world's directory the program a command target runs. Every run
// checks that no key of a target's URL and no token shows in what the
// program wrote.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Fault;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::NotifyDroppedLine;
using testing_support::RecordedRequest;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using SteadyTime = std::chrono::steady_clock::time_point;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

constexpr char kAddress[] = "198.51.100.7";
constexpr char kOld[] = "192.0.2.1";
// The key in the targets' URLs: never to be logged.
constexpr char kUrlKey[] = "k3yInTheUrl0123456789";
const std::vector<DomainConfig> kHost = {{"example.com", "www"}};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` percent-encoded as a form's value: all but ASCII letters, digits
// and "-._~", each byte as "%" and two upper-case hex digits.
std::string FormEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An answer of status `status` to every request of a path.
Fault Answer(int status) {
  Fault fault;
  fault.kind = Fault::Kind::kStream;
  fault.status = status;
  fault.body = "ok";
  fault.size = 2;
  fault.times = 0;
  return fault;
}

class NotifyEndToEnd : public testing_support::WorldTest {
 protected:
  NotifyEndToEnd() : WorldTest(world, world_error, Echo6::kNo) {}

  void SetUpTest() override {
    world->api().SetToken(testing_support::kLoginToken);
    world->echo().SetEchoText(kAddress);
    world->api().SetZone("example.com", {MakeRecord("11", "www", "A", kOld)});
    ASSERT_TRUE(world->StartEcho2()) << "the targets' stand-in did not start";
  }

  void TearDownTest() override {
    if (vexal_) {
      CheckNoKey();
      vexal_.reset();
    }
    if (world != nullptr) world->StopEcho2();
  }

  // Starts vexal on a configuration of `hosts` and the sections `notify`.
  void Run(const std::string& notify, const std::vector<DomainConfig>& hosts = kHost) {
    config_ = world->WriteConfig(hosts);
    std::ofstream(config_, std::ios::app) << "\n" << notify;
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config_}));
    ASSERT_TRUE(vexal_->started());
    started_ = std::chrono::steady_clock::now();
  }

  // The log messages once there are `count` of them, or all there are
  // after `timeout`.
  std::vector<std::string> Messages(size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    for (const auto& line : vexal_->WaitForStderrLines(count, timeout)) {
      out.push_back(LogMessage(line));
    }
    return out;
  }

  // The requests the targets' stand-in got, once there are `count`, or
  // all there are after `timeout`.
  static std::vector<RecordedRequest> Received(size_t count, std::chrono::milliseconds timeout) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<RecordedRequest> got = world->echo2().Requests();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      got = world->echo2().Requests();
    }
    return got;
  }

  // The key of the URLs and the token are in nothing the program wrote.
  void CheckNoKey() {
    const std::string out = vexal_->Stdout() + vexal_->Stderr();
    EXPECT_EQ(out.find(kUrlKey), std::string::npos) << "a URL's key logged";
    EXPECT_EQ(out.find(testing_support::kTokenText), std::string::npos) << "the token logged";
  }

  std::string config_;
  std::unique_ptr<ChildProcess> vexal_;
  SteadyTime started_;
};

// A DingTalk-style robot (a JSON body, the message in a string of it) and
// a ServerChan-style one (a form body): each gets one POST of its body,
// filled byte for byte, with the Content-Type the body calls for.
TEST_F(NotifyEndToEnd, JsonAndFormBodiesByteForByte) {
  world->echo2().InjectFault("/robot/send", Answer(200));
  world->echo2().InjectFault(std::string("/") + kUrlKey + ".send", Answer(200));
  Run(std::string("[notify<dingtalk>]\n"
                  "url = https://echo2.example.org/robot/send?access_token=") +
      kUrlKey +
      "\n"
      R"(body = {"msgtype":"text","text":{"content":"{message}"}})"
      "\n\n[notify<serverchan>]\n"
      "url = https://echo2.example.org/" +
      kUrlKey +
      ".send\n"
      "body = title=vexal+{event}+{host}&desp={message}\n"
      "events = updated failed\n");
  const std::string line = UpdatedLine(kAddress, "www.example.com");
  ASSERT_EQ(Messages(1, 20s), std::vector<std::string>{line});
  std::vector<RecordedRequest> got = Received(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  std::ranges::sort(got, {}, &RecordedRequest::path);
  const RecordedRequest& form = got[0];  // "/k3y..." before "/robot..."
  const RecordedRequest& json = got[1];
  EXPECT_EQ(json.method, "POST");
  EXPECT_EQ(json.target, std::string("/robot/send?access_token=") + kUrlKey);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, R"({"msgtype":"text","text":{"content":")" + line + R"("}})");
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.target, std::string("/") + kUrlKey + ".send");
  EXPECT_EQ(form.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form.body, "title=vexal+updated+www.example.com&desp=" + FormEncoded(line));
  // Nothing more: one notification, one request each.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(world->echo2().Requests().size(), 2u);
}

// When the program's updates reach the provider, from its start and after
// each of three changes of address (SIGUSR2 starts a cycle at once): the
// time from the start, then from each signal, to the update's request.
std::vector<double> UpdateTimes(ChildProcess& vexal, SteadyTime started) {
  std::vector<double> times;
  const auto update_after = [&](SteadyTime since, size_t n) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<RecordedRequest> ddns;
      for (const RecordedRequest& r : world->api().Requests()) {
        if (r.path == "/Record.Ddns") ddns.push_back(r);
      }
      if (ddns.size() >= n) {
        times.push_back(std::chrono::duration<double>(ddns[n - 1].received - since).count());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    times.push_back(99);
  };
  update_after(started, 1);
  for (int k = 1; k <= 3; ++k) {
    std::this_thread::sleep_for(1500ms);
    world->echo().SetEchoText("198.51.100." + std::to_string(10 + k));
    const SteadyTime signalled = std::chrono::steady_clock::now();
    vexal.Signal(SIGUSR2);
    update_after(signalled, static_cast<size_t>(k + 1));
  }
  return times;
}

// A target that takes the request and never answers holds up no update:
// the updates come as soon after the start and after each change as they
// do without any target, within a second.
TEST_F(NotifyEndToEnd, ATargetThatNeverAnswersDelaysNoUpdate) {
  Run("");
  const std::vector<double> alone = UpdateTimes(*vexal_, started_);
  CheckNoKey();
  vexal_.reset();
  world->api().ClearRequests();
  world->api().SetZone("example.com", {MakeRecord("11", "www", "A", kOld)});
  world->echo().SetEchoText(kAddress);

  Fault silent;
  silent.kind = Fault::Kind::kDelay;
  silent.delay = 120s;  // woken only by the stand-in's Stop
  silent.times = 0;
  world->echo2().InjectFault("/hook", silent);
  Run(std::string("[notify<silent>]\nurl = https://echo2.example.org/hook?key=") + kUrlKey +
      "\nbody = {\"text\":\"{message}\"}\n");
  const std::vector<double> told = UpdateTimes(*vexal_, started_);
  ASSERT_EQ(alone.size(), told.size());
  for (size_t k = 0; k < told.size(); ++k) {
    SCOPED_TRACE("update " + std::to_string(k));
    std::printf("update %zu: %.3f s without a target, %.3f s with a silent one\n", k, alone[k],
                told[k]);
    EXPECT_LT(alone[k], 10) << "without a target";
    EXPECT_LT(told[k], alone[k] + 1.0);
  }
  // The target was asked (and is still being waited for).
  EXPECT_GE(world->echo2().Requests().size(), 1u);
}

// A target that answers 500 gets the notification once more, 30 s later,
// and then no more: it is dropped with one line naming the target.
TEST_F(NotifyEndToEnd, ATargetAnswering500GetsExactlyOneRetry) {
  world->echo2().InjectFault("/hook", Answer(500));
  Run(std::string("[notify<broken>]\nurl = https://echo2.example.org/hook?key=") + kUrlKey +
      "\nevents = updated\n");
  ASSERT_EQ(Messages(1, 20s),
            std::vector<std::string>{UpdatedLine(kAddress, "www.example.com")});
  const std::vector<RecordedRequest> first = Received(1, 10s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "GET");
  const std::vector<RecordedRequest> both = Received(2, 40s);
  ASSERT_EQ(both.size(), 2u);
  const double apart = std::chrono::duration<double>(both[1].received - both[0].received).count();
  EXPECT_GE(apart, 29.5);
  EXPECT_LT(apart, 35.0);
  // The dropped line, then nothing more for longer than another retry
  // would take.
  const std::vector<std::string> lines = Messages(3, 10s);
  ASSERT_GE(lines.size(), 2u);
  // (The other lines: the updated line, the cycles' unchanged lines.)
  EXPECT_EQ(std::ranges::count(lines, NotifyDroppedLine("broken", "HTTP状态码500")), 1)
      << ::testing::PrintToString(lines);
  std::this_thread::sleep_for(32s);
  EXPECT_EQ(world->echo2().Requests().size(), 2u) << "a second retry";
}

// The events of the program's first cycle, told to a target that takes
// them in its URL's query: a host updated and one without a record failing
// in one pass, then (another run) the token refused: `held` alone, with
// the hold line, and no `failed` for the hosts the pause failed.
TEST_F(NotifyEndToEnd, UpdatedFailedAndHeldInTheUrl) {
  world->echo2().InjectFault("/e", Answer(200));
  const std::string section =
      "[notify<query>]\nurl = https://echo2.example.org/e?event={event}&host={host}"
      "&previous={previous}&message={message}\n";
  const std::vector<DomainConfig> hosts = {{"example.com", "www"}, {"example.com", "mail"}};
  const auto query = [](const std::string& event, const std::string& host,
                        const std::string& previous, const std::string& message) {
    return "/e?event=" + event + "&host=" + FormEncoded(host) + "&previous=" + previous +
           "&message=" + FormEncoded(message);
  };
  const auto targets = [](const std::vector<RecordedRequest>& got) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : got) out.push_back(r.target);
    return out;
  };
  Run(section, hosts);
  const std::string updated = UpdatedLine(kAddress, "www.example.com");
  const std::string failed = testing_support::FailedLine(kAddress, "mail.example.com");
  ASSERT_EQ(Messages(2, 20s), (std::vector<std::string>{updated, failed}));
  EXPECT_EQ(targets(Received(2, 10s)),
            (std::vector<std::string>{query("updated", "www.example.com", kOld, updated),
                                      query("failed", "mail.example.com", "", failed)}));
  CheckNoKey();
  vexal_.reset();

  world->echo2().ClearRequests();
  world->api().SetZone("example.com", {MakeRecord("11", "www", "A", kOld)});
  world->api().SetToken("420042,ffffffffffffffffffffffffffffffff");
  Run(section, hosts);
  const std::string hold = testing_support::HoldLine("-1", 5);
  ASSERT_EQ(Messages(3, 20s),
            (std::vector<std::string>{testing_support::FailedLine(kAddress, "www.example.com"),
                                      hold, failed}));
  EXPECT_EQ(targets(Received(1, 10s)),
            std::vector<std::string>{query("held", "", "", hold)});
  std::this_thread::sleep_for(1s);  // time for a request too many
  EXPECT_EQ(world->echo2().Requests().size(), 1u);
}

// A re-read (SIGHUP) replaces the targets: the events of its cycle and of
// those after it go to the new file's targets alone, and a file without
// sections tells nobody.
TEST_F(NotifyEndToEnd, AReReadReplacesTheTargets) {
  for (const char* path : {"/a", "/b"}) world->echo2().InjectFault(path, Answer(200));
  const auto section = [](const std::string& label) {
    return "[notify<" + label + ">]\nurl = https://echo2.example.org/" + label + "?key=" +
           kUrlKey + "\n";
  };
  const auto paths = [] {
    std::vector<std::string> out;
    for (const RecordedRequest& r : world->echo2().Requests()) out.push_back(r.path);
    return out;
  };
  Run(section("a"));
  ASSERT_EQ(Received(1, 20s).size(), 1u);
  // Each re-read: the file rewritten, a new address, SIGHUP; its cycle
  // updates the host.
  const auto reread = [&](const std::string& sections, const std::string& address,
                          size_t lines) {
    world->WriteConfig(kHost);
    std::ofstream(config_, std::ios::app) << "\n" << sections;
    world->echo().SetEchoText(address);
    vexal_->Signal(SIGHUP);
    const std::vector<std::string> got = Messages(lines, 20s);
    ASSERT_EQ(got.size(), lines);
    EXPECT_EQ(got.back(), UpdatedLine(address, "www.example.com"));
  };
  reread(section("b"), "198.51.100.21", 2);
  Received(2, 10s);
  reread("", "198.51.100.22", 3);
  reread(section("a"), "198.51.100.23", 4);
  Received(3, 10s);
  std::this_thread::sleep_for(1s);  // time for a request too many
  EXPECT_EQ(paths(), (std::vector<std::string>{"/a", "/b", "/a"}));
}

// A command target: its program runs with the words of args filled as they
// are and the event in its environment, and nothing of the process's own
// environment but PATH.
TEST_F(NotifyEndToEnd, ACommandTargetReceivesItsEnvironment) {
  const std::string out = world->dir() + "/told";
  const std::string script = world->dir() + "/tell.sh";
  std::filesystem::remove(out);
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=$1\n"
                           "shift\n"
                           "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                           "/usr/bin/env > \"$out.tmp\"\n"
                           "mv \"$out.tmp\" \"$out\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Run("[notify<local>]\ncommand = " + script + "\nargs = " + out +
      " {event} {host} {message}\nevents = updated\n");
  const std::vector<std::string> lines = vexal_->WaitForStderrLines(1, 20s);
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = UpdatedLine(kAddress, "www.example.com");
  ASSERT_EQ(LogMessage(lines[0]), line);
  const SteadyTime deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(out)) << "the program did not run";
  std::vector<std::string> env;
  {
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) env.push_back(l);
  }
  std::ranges::sort(env);
  // The shell adds a few of its own (PWD, SHLVL, _): the rest is the
  // program's environment as given.
  std::vector<std::string> given;
  for (const std::string& e : env) {
    if (e.rfind("VEXAL_", 0) == 0 || e.rfind("PATH=", 0) == 0) given.push_back(e);
  }
  const std::string stamp = lines[0].substr(0, 19);
  EXPECT_EQ(given.size(), 8u);
  const std::vector<std::string> want = {"VEXAL_ADDRESS=" + std::string(kAddress),
                                         "VEXAL_EVENT=updated",
                                         "VEXAL_HOST=www.example.com",
                                         "VEXAL_MESSAGE=" + line,
                                         "VEXAL_PREVIOUS=" + std::string(kOld),
                                         "VEXAL_TIME=" + stamp,
                                         "VEXAL_TYPE=A"};
  for (const std::string& w : want) {
    EXPECT_NE(std::ranges::find(given, w), given.end()) << "missing " << w;
  }
  EXPECT_EQ(ReadWhole(out).find(testing_support::kTokenText), std::string::npos);
  EXPECT_EQ(ReadWhole(out + ".args"), "updated\nwww.example.com\n" + line + "\n");
}

}  // namespace
