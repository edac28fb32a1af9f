// The shipped vexal binary under signals and under a service manager, end
// to end, in the private network of testing/world.h: the notifications
// (READY=1, STATUS=, WATCHDOG=1, RELOADING=1, STOPPING=1) read from a
// datagram socket standing in for systemd's, and what each signal does,
// timed: a check, a forced update, a re-read of the file (usable or not),
// the end during an exchange that stalls, and a storm of signals. Every
// test waits for the program in real time; figures are printed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::UnchangedLine;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

constexpr char kAddress[] = "198.51.100.7";
constexpr char kReloadFailed[] = "重新读取配置文件失败，继续使用原来的配置";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a path,
// every message kept with the time it came. Thread-safe.
class NotifyReceiver {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifyReceiver(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) return;
    path_.copy(address.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    timeval poll{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
    bound_ = true;
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifyReceiver() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages that start with `prefix`.
  std::vector<Message> Starting(const std::string& prefix) const {
    std::vector<Message> out;
    for (const Message& m : Messages()) {
      if (m.text.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Waits until a message after the first `skip` starts with `prefix`;
  // returns it, or nothing after `timeout`.
  std::optional<Message> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                                 size_t skip = 0) {
    const auto deadline = Clock::now() + timeout;
    do {
      const auto messages = Messages();
      for (size_t i = skip; i < messages.size(); ++i) {
        if (messages[i].text.rfind(prefix, 0) == 0) return messages[i];
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

 private:
  void Read() {
    char buffer[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;  // the poll's time-out, or an interruption
      std::lock_guard lock(mu_);
      messages_.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;  // guards messages_
  std::vector<Message> messages_;
};

// The requests to `path` among `requests`.
size_t CountTo(const std::vector<testing_support::RecordedRequest>& requests,
               const std::string& path) {
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                           [&](const auto& r) { return r.path == path; }));
}

// Waits until `done` holds, checking every 10 ms, for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Signals : public testing_support::WorldTest {
 protected:
  Signals() : WorldTest(world, world_error, Echo6::kNo) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kAddress);
    world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                         MakeRecord("12", "nas", "A", "192.0.2.1"),
                                         MakeRecord("13", "www", "A", "192.0.2.1")});
    receiver_ = std::make_unique<NotifyReceiver>(world->dir() + "/notify");
    ASSERT_TRUE(receiver_->bound()) << "no socket at " << receiver_->path();
  }

  void TearDownTest() override {
    vexal_.reset();
    receiver_.reset();
  }

  // Starts vexal on a file with `hosts`, under the manager's socket, with
  // `environment` besides NOTIFY_SOCKET.
  void Run(const std::vector<DomainConfig>& hosts,
           std::vector<std::string> environment = {}) {
    config_ = world->WriteConfig(hosts);
    environment.push_back("NOTIFY_SOCKET=" + receiver_->path());
    started_ = Clock::now();
    vexal_ = std::make_unique<ChildProcess>(
        testing_support::CommandLine(testing_support::ProgramUnderTest(VEXAL_BINARY),
                                     {"-c", config_}),
        ChildProcess::StderrMode::kRead, environment);
    ASSERT_TRUE(vexal_->started());
  }

  // The log messages (time stamps checked and removed) once there are
  // `count` of them, or all there are after `timeout`.
  std::vector<std::string> Messages(size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    for (const auto& line : vexal_->WaitForStderrLines(count, timeout)) {
      out.push_back(LogMessage(line));
    }
    return out;
  }

  // Sends `signal` and waits for the log to reach `count` lines: how long
  // that took, or nothing when it did not within 5 s.
  std::optional<Clock::duration> SignalUntilLines(int signal, size_t count) {
    const auto sent = Clock::now();
    vexal_->Signal(signal);
    if (vexal_->WaitForStderrLines(count, 5000ms).size() < count) return std::nullopt;
    return Clock::now() - sent;
  }

  std::unique_ptr<NotifyReceiver> receiver_;
  std::unique_ptr<ChildProcess> vexal_;
  std::string config_;
  Clock::time_point started_;
};

const std::vector<DomainConfig> kTwoHosts = {{"example.com", "home"}, {"example.com", "nas"}};

// What "at once" is held to: a signal's work is done long before the next
// tick (30 s away) would do it. The figures printed are the measurement
// (milliseconds); the bound leaves room for a machine loaded with a whole
// suite under the sanitizers.
constexpr auto kAtOnce = 4s;

// Under a manager with a watchdog of 2 s: READY=1 once the schedule runs,
// the status line with the address after the first cycle, and WATCHDOG=1
// about every second from then on: never as far apart as the watchdog's
// 2 s (the manager would end the service), never in a busy loop.
TEST_F(Signals, ReadyStatusAndWatchdog) {
  Run(kTwoHosts, {"WATCHDOG_USEC=2000000"});
  const auto ready = receiver_->WaitFor("READY=1", 5000ms);
  ASSERT_TRUE(ready) << "no READY=1";
  std::printf("READY=1 %.3f s after the start\n", Seconds(ready->at - started_));
  EXPECT_LT(ready->at - started_, kAtOnce);

  const auto status = receiver_->WaitFor("STATUS=", 10000ms);
  ASSERT_TRUE(status) << "no STATUS=";
  EXPECT_EQ(status->text,
            std::string("STATUS=公网IPv4：") + kAddress + "；域名记录：2个最新，0个失败");
  EXPECT_EQ(Messages(2, 10s), (std::vector<std::string>{UpdatedLine(kAddress, "home.example.com"),
                                                       UpdatedLine(kAddress, "nas.example.com")}));

  const auto first = receiver_->WaitFor("WATCHDOG=1", 5000ms);
  ASSERT_TRUE(first) << "no WATCHDOG=1";
  std::this_thread::sleep_until(first->at + 4500ms);
  const auto pings = receiver_->Starting("WATCHDOG=1");
  ASSERT_GE(pings.size(), 3u) << "pings in 4.5 s";
  double shortest = 1e9, longest = 0;
  for (size_t i = 1; i < pings.size(); ++i) {
    const double gap = Seconds(pings[i].at - pings[i - 1].at);
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  std::printf("%zu pings in 4.5 s, %.3f to %.3f s apart\n", pings.size(), shortest, longest);
  EXPECT_GT(shortest, 0.5);
  EXPECT_LT(longest, 2.0);
  EXPECT_LE(pings.size(), 10u);
  EXPECT_TRUE(vexal_->Running());
}

// A watchdog too long to count in nanoseconds (WATCHDOG_USEC of 9.3e15, 295
// years) is pinged at the ticks, not in a loop: the ping at the start alone
// within 2 s.
TEST_F(Signals, WatchdogPastNanosecondsPingsAtTheTicks) {
  Run(kTwoHosts, {"WATCHDOG_USEC=9300000000000000"});
  const auto ready = receiver_->WaitFor("READY=1", 5000ms);
  ASSERT_TRUE(ready) << "no READY=1";
  std::this_thread::sleep_until(ready->at + 2000ms);
  const size_t pings = receiver_->Starting("WATCHDOG=1").size();
  std::printf("WATCHDOG_USEC=9300000000000000: %zu pings in the 2 s after READY=1\n", pings);
  EXPECT_EQ(pings, 1u);
  EXPECT_TRUE(vexal_->Running());
}

// Without a watchdog, only READY=1 and the status lines come.
TEST_F(Signals, NoWatchdogWithoutItsVariable) {
  Run(kTwoHosts);
  ASSERT_TRUE(receiver_->WaitFor("STATUS=", 10000ms));
  std::this_thread::sleep_for(2s);
  for (const auto& m : receiver_->Messages()) {
    SCOPED_TRACE(m.text);
    EXPECT_TRUE(m.text == "READY=1" || m.text.rfind("STATUS=", 0) == 0);
  }
  EXPECT_EQ(receiver_->Starting("READY=1").size(), 1u);
}

// SIGUSR2: a cycle at once (the unchanged line, one more lookup); the
// ticks keep their grid: the next is still 30 s after the start.
TEST_F(Signals, UsrTwoChecksNowAndKeepsTheGrid) {
  Run(kTwoHosts);
  ASSERT_EQ(Messages(2, 10s).size(), 2u);
  std::this_thread::sleep_until(started_ + 10s);
  const auto took = SignalUntilLines(SIGUSR2, 3);
  ASSERT_TRUE(took) << "no cycle after SIGUSR2";
  std::printf("SIGUSR2 to the unchanged line: %.3f s\n", Seconds(*took));
  EXPECT_LT(*took, kAtOnce);
  EXPECT_EQ(Messages(3, 0ms).back(), UnchangedLine(kAddress));
  EXPECT_EQ(world->echo().Requests().size(), 2u);

  ASSERT_EQ(Messages(4, 30s).size(), 4u);
  const auto tick = Clock::now() - started_;
  EXPECT_GT(tick, 29s);
  EXPECT_LT(tick, 32s);
}

// SIGUSR2 while the first cycle waits for DNSPod's answer to its first
// update, with a new address at the echo service: the check learns it and
// passes over the hosts in the first cycle's hands, which sends the new
// address to the first host as soon as DNSPod has answered, and to the
// second host in the first place; not at the next tick.
TEST_F(Signals, UsrTwoDuringASlowUpdateIsPublishedWhenItEnds) {
  constexpr auto kSlow = 3s;
  constexpr char kNewAddress[] = "203.0.113.20";
  testing_support::Fault slow;
  slow.kind = testing_support::Fault::Kind::kDelay;
  slow.delay = kSlow;
  world->api().InjectFault("/Record.Ddns", slow);  // the first update only
  Run(kTwoHosts);
  testing_support::RecordedRequest held;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& r : world->api().Requests()) {
          if (r.path == "/Record.Ddns") return held = r, true;
        }
        return false;
      },
      10s))
      << "no update";
  world->echo().SetEchoText(kNewAddress);
  vexal_->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([] { return world->echo().Requests().size() == 2; }, kAtOnce))
      << "no check after SIGUSR2";
  ASSERT_LT(Clock::now(), held.received + kSlow) << "the check came after DNSPod's answer";

  const auto lines = Messages(3, 10s);
  EXPECT_EQ(lines, (std::vector<std::string>{UpdatedLine(kAddress, "home.example.com"),
                                             UpdatedLine(kNewAddress, "home.example.com"),
                                             UpdatedLine(kNewAddress, "nas.example.com")}));
  std::vector<std::string> sent;
  Clock::time_point again{};
  for (const auto& r : world->api().Requests()) {
    sent.push_back(r.path);
    if (r.path == "/Record.Ddns" && r.body.find(std::string("&value=") + kNewAddress) !=
                                        std::string::npos && again == Clock::time_point{}) {
      again = r.received;
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"/Record.List", "/Record.Ddns", "/Record.Ddns",
                                            "/Record.Ddns"}));
  ASSERT_NE(again, Clock::time_point{});
  std::printf("from DNSPod's answer to the update with the new address: %.3f s\n",
              Seconds(again - (held.received + kSlow)));
  EXPECT_LT(again - (held.received + kSlow), kAtOnce);
  EXPECT_TRUE(vexal_->Running());
}

// SIGUSR1: every host is looked up again (its zone listed once) and
// reported, though the records hold the address (so nothing is updated).
TEST_F(Signals, UsrOneListsEveryHostAgain) {
  Run(kTwoHosts);
  ASSERT_EQ(Messages(2, 10s).size(), 2u);
  world->api().ClearRequests();
  const auto took = SignalUntilLines(SIGUSR1, 4);
  ASSERT_TRUE(took) << "no cycle after SIGUSR1";
  std::printf("SIGUSR1 to the second host's line: %.3f s\n", Seconds(*took));
  EXPECT_LT(*took, kAtOnce);
  const auto lines = Messages(4, 0ms);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{UpdatedLine(kAddress, "home.example.com"),
                                      UpdatedLine(kAddress, "nas.example.com")}));
  const auto requests = world->api().Requests();
  EXPECT_EQ(CountTo(requests, "/Record.List"), 1u);  // both hosts in one zone
  EXPECT_EQ(CountTo(requests, "/Record.Ddns"), 0u);
}

// SIGHUP with a host added to the file: the new host is updated at once,
// the others are not listed again; the manager hears RELOADING=1, then
// READY=1.
TEST_F(Signals, HupWithAChangedFileUpdatesTheNewHost) {
  Run(kTwoHosts);
  ASSERT_EQ(Messages(2, 10s).size(), 2u);
  ASSERT_TRUE(receiver_->WaitFor("STATUS=", 5000ms));
  world->api().ClearRequests();
  const size_t before = receiver_->Messages().size();
  world->WriteConfig({{"example.com", "home"}, {"example.com", "www"}, {"example.com", "nas"}});
  const auto took = SignalUntilLines(SIGHUP, 3);
  ASSERT_TRUE(took) << "no line after SIGHUP";
  std::printf("SIGHUP to the new host's line: %.3f s\n", Seconds(*took));
  EXPECT_LT(*took, kAtOnce);
  EXPECT_EQ(Messages(3, 0ms).back(), UpdatedLine(kAddress, "www.example.com"));
  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[1].path, "/Record.Ddns");
  EXPECT_NE(requests[1].body.find("&sub_domain=www&"), std::string::npos);

  ASSERT_TRUE(receiver_->WaitFor("STATUS=公网IPv4：198.51.100.7；域名记录：3个最新", 5000ms,
                                 before));
  std::vector<std::string> said;
  for (const auto& m : receiver_->Messages()) said.push_back(m.text);
  said.erase(said.begin(), said.begin() + static_cast<long>(before));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "READY=1");
}

// SIGHUP with a file that cannot be used: one line each time, the run
// goes on with the old configuration (a forced update lists its hosts).
TEST_F(Signals, HupWithAnUnusableFileKeepsTheOldConfiguration) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const auto write = [](const std::string& text) {
    return [text](const std::string& path) { std::ofstream(path, std::ios::trunc) << text; };
  };
  const Case cases[] = {
      {"no token", write("[domain<0>]\ndomain = example.com\nprefix = www\n")},
      {"no host", write("[common]\nid = 420042\ntoken = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n")},
      {"a source that is not one",
       write("[common]\nid = 420042\ntoken = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
             "ipv4 = ftp://echo.example\n[domain<0>]\ndomain = example.com\nprefix = www\n")},
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }},
      {"a directory",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  Run(kTwoHosts);
  ASSERT_EQ(Messages(2, 10s).size(), 2u);
  size_t lines = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_);
    world->WriteConfig(kTwoHosts);
    c.spoil(config_);
    const auto took = SignalUntilLines(SIGHUP, ++lines);
    ASSERT_TRUE(took) << "no line after SIGHUP";
    EXPECT_EQ(Messages(lines, 0ms).back(), kReloadFailed);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vexal_->StderrLines().size(), lines) << "one line only";
    ASSERT_TRUE(vexal_->Running());
  }
  std::filesystem::remove_all(config_);
  world->api().ClearRequests();
  ASSERT_TRUE(SignalUntilLines(SIGUSR1, lines + 2));
  EXPECT_EQ(CountTo(world->api().Requests(), "/Record.List"), 1u) << "the old hosts' zone";
}

// 40 re-reads in a few seconds, each followed by SIGUSR1, alternating the
// right token and a wrong one: a single refused login, whose pause stays
// with the wrong token when the file switches away and back; the right
// token lists the host after each of its re-reads.
TEST_F(Signals, RereadsAlternatingTokensMakeOneRefusedLogin) {
  Run({{"example.com", "home"}});
  ASSERT_EQ(Messages(1, 10s).size(), 1u);
  ASSERT_TRUE(receiver_->WaitFor("STATUS=", 5000ms));
  world->api().ClearRequests();
  constexpr char kWrongText[] = "deadbeefdeadbeefdeadbeefdeadbeef";
  const auto statuses = [&] { return receiver_->Starting("STATUS=").size(); };
  // Sends `signal` and waits for the status line of the cycle it starts.
  const auto signal_and_wait = [&](int signal) {
    const size_t before = statuses();
    vexal_->Signal(signal);
    return WaitFor([&] { return statuses() > before; }, 5000ms);
  };
  const auto began = Clock::now();
  constexpr int kRereads = 40;
  for (int i = 0; i < kRereads; ++i) {
    SCOPED_TRACE("re-read " + std::to_string(i));
    std::ofstream(config_, std::ios::trunc)
        << "[common]\nid = " << testing_support::kTokenId
        << "\ntoken = " << (i % 2 == 0 ? kWrongText : testing_support::kTokenText)
        << "\n[domain<0>]\ndomain = example.com\nprefix = home\n";
    ASSERT_TRUE(signal_and_wait(SIGHUP));
    ASSERT_TRUE(signal_and_wait(SIGUSR1));
  }
  const auto took = Clock::now() - began;
  const auto requests = world->api().Requests();
  const size_t wrong = static_cast<size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r.body.find(std::string("%2C") + kWrongText) != std::string::npos;
      }));
  std::printf("%d re-reads and forced cycles in %.3f s: %zu refused logins, %zu requests with "
              "the right token\n",
              kRereads, Seconds(took), wrong, requests.size() - wrong);
  EXPECT_EQ(wrong, 1u);
  // Each re-read of the right token lists the host, and so does its SIGUSR1.
  EXPECT_EQ(CountTo(requests, "/Record.List"), static_cast<size_t>(kRereads) + 1u);
  EXPECT_TRUE(vexal_->Running());
}

// SIGTERM or SIGINT while an exchange stalls (for 25 s): the process ends
// at once with status 0, after STOPPING=1.
TEST_F(Signals, StopDuringAStalledExchange) {
  struct Case {
    const char* name;
    int signal;
    bool at_echo;  // the echo's answer stalls, else Record.List's
    testing_support::Fault::Kind kind;
  };
  const Case cases[] = {
      {"SIGTERM, Record.List delayed", SIGTERM, false, testing_support::Fault::Kind::kDelay},
      {"SIGINT, Record.List's body stalled", SIGINT, false,
       testing_support::Fault::Kind::kStallBody},
      {"SIGTERM, the echo's body stalled", SIGTERM, true,
       testing_support::Fault::Kind::kStallBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Fault stall;
    stall.kind = c.kind;
    stall.delay = 25s;
    stall.times = 0;
    testing_support::Standin& standin = c.at_echo ? world->echo() : world->api();
    standin.InjectFault(c.at_echo ? "/" : "/Record.List", stall);
    Run(kTwoHosts);
    ASSERT_TRUE(WaitFor([&] { return !standin.Requests().empty(); }, 10s));
    std::this_thread::sleep_for(200ms);  // well inside the exchange
    ASSERT_TRUE(vexal_->Running());
    const auto sent = Clock::now();
    vexal_->Signal(c.signal);
    const std::optional<int> status = vexal_->Wait(5000ms);
    const auto took = Clock::now() - sent;
    std::printf("%s: ended %.3f s after the signal, status %d\n", c.name, Seconds(took),
                status.value_or(-1));
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_LT(took, kAtOnce);
    const auto messages = receiver_->Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "STOPPING=1");
    vexal_.reset();
    standin.ClearFaults();
    standin.ClearRequests();
  }
}

// A storm of a thousand SIGUSR1 and a thousand SIGUSR2: a few cycles, not
// two thousand; the process lives on, answers the next signal at once,
// and is back to its threads of before.
TEST_F(Signals, StormOfSignalsStaysBounded) {
  const std::vector<DomainConfig> hosts = {
      {"example.com", "home"}, {"example.com", "nas"}, {"example.com", "www"}};
  Run(hosts);
  ASSERT_EQ(Messages(3, 10s).size(), 3u);
  std::this_thread::sleep_for(300ms);
  world->api().ClearRequests();
  world->echo().ClearRequests();
  const auto began = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    vexal_->Signal(SIGUSR1);
    vexal_->Signal(SIGUSR2);
  }
  const auto sent = Clock::now() - began;
  // Quiet again: no request for a second.
  size_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(1s);
    const size_t now = world->api().Requests().size() + world->echo().Requests().size();
    if (now == seen) break;
    seen = now;
  }
  ASSERT_TRUE(vexal_->Running());
  const auto requests = world->api().Requests();
  const size_t lists = CountTo(requests, "/Record.List");
  const size_t lookups = world->echo().Requests().size();
  std::printf("2000 signals sent in %.3f s: %zu listings (%zu hosts in one zone), %zu other "
              "API requests, %zu lookups\n",
              Seconds(sent), lists, hosts.size(), requests.size() - lists, lookups);
  // Each kind's cycles run one at a time, with one more to follow: while
  // signals keep coming, a cycle of each kind follows the last as it ends
  // (a few milliseconds each here), but never one per signal. A forced
  // cycle lists the hosts' one zone once.
  EXPECT_GE(lists, 1u) << "at least one forced cycle";
  EXPECT_LE(lists, 50u);
  EXPECT_LE(lookups, 100u);
  EXPECT_EQ(requests.size(), lists) << "the records hold the address: no update";

  const size_t lines = vexal_->StderrLines().size();
  const auto took = SignalUntilLines(SIGUSR2, lines + 1);
  ASSERT_TRUE(took) << "no cycle after the storm";
  EXPECT_LT(*took, kAtOnce);
  std::this_thread::sleep_for(500ms);
  std::ifstream status("/proc/" + std::to_string(vexal_->pid()) + "/status");
  std::string line;
  long threads = -1;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  }
  std::printf("threads after the storm: %ld\n", threads);
  EXPECT_LE(threads, 3) << "the main thread, the log's writer and one kept cycle worker";
}

}  // namespace
