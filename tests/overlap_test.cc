// Update cycles that really overlap: the real schedule on a clock that runs
// thousands of times faster than the wall clock (a 30-second tick every few
// milliseconds), the real DNSPod client and the libcurl transport against
// the local stand-in over TLS, which answers every request late. Cycles are
// started faster than they finish, up to the schedule's limit, and share
// the client, its record cache, the per-host state and the logger; a cycle
// passes over the hosts another is working on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/doubles.h"
#include "testing/standin.h"
#include "testing/test_pki.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"

namespace vexal {
namespace {

using testing_support::Fault;
using testing_support::RecordingSink;
using testing_support::ScaledClock;
using testing_support::Standin;
using testing_support::TestPki;
using std::chrono::milliseconds;

constexpr char kToken[] = "4242,feedc0ffee";
constexpr int kCyclesPerPhase = 24;
// Virtual time runs this many times faster: a 30 s period lasts 5 ms.
constexpr int kSpeedup = 6000;
// Every answer of the stand-in (echo, Record.List, Record.Ddns) comes this
// late, so one cycle spans several ticks.
constexpr milliseconds kAnswerDelay{25};

// One log line: the time stamp, "公网IP：<address>", then "，没有变化" or
// "，域名记录：<host>，刷新成功|失败". Made before any thread starts: the
// standard library caches character conversions in shared tables while a
// pattern is compiled.
const std::regex kLine(
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
    "\xE5\x85\xAC\xE7\xBD\x91IP\xEF\xBC\x9A([0-9.]+)"
    "(\xEF\xBC\x8C\xE6\xB2\xA1\xE6\x9C\x89\xE5\x8F\x98\xE5\x8C\x96|"
    "\xEF\xBC\x8C\xE5\x9F\x9F\xE5\x90\x8D\xE8\xAE\xB0\xE5\xBD\x95\xEF\xBC\x9A"
    "([a-z.]+)\xEF\xBC\x8C\xE5\x88\xB7\xE6\x96\xB0"
    "(\xE6\x88\x90\xE5\x8A\x9F|\xE5\xA4\xB1\xE8\xB4\xA5))\n");

// The number of the cycle the calling thread runs; -1 on a thread that runs
// no cycle.
thread_local int current_cycle = -1;

// The time of cycle `number`'s messages: a second of its own, so that a
// line's time stamp tells which cycle printed it (the logger takes the
// time on the printing thread; its own thread writes the lines).
std::chrono::system_clock::time_point CycleTime(int number) {
  // 2020-01-15, far from any change of the clocks.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'579'046'400 + number));
}

// The cycle whose time stamp starts `line`: -1 .. `cycles` - 1, or -2.
int CycleOfLine(const std::string& line, int cycles) {
  for (int number = -1; number < cycles; ++number) {
    if (line.starts_with(FormatTimestamp(CycleTime(number)))) return number;
  }
  return -2;
}

// Starts each cycle on a thread of its own and keeps the threads, so that
// the test can wait for all of them. Counts how many cycles run at once,
// and tells each thread the number of the cycle it runs.
class Cycles {
 public:
  // The schedule's task starter; called by the schedule's task only.
  TaskStarter Starter() {
    return [this](Task task) {
      const int number = started_++;
      threads_.emplace_back([this, number, task = std::move(task)] {
        current_cycle = number;
        {
          std::lock_guard lock(mu_);
          ++running_;
          most_at_once_ = std::max(most_at_once_, running_);
        }
        task();
        std::lock_guard lock(mu_);
        --running_;
        ++finished_;
        done_.notify_all();
      });
      return true;
    };
  }

  // Waits until every started cycle has ended and joins the threads. Cycles
  // still running after a minute are a hang: the process is aborted then,
  // since their threads use objects of the test.
  void JoinAll() {
    {
      std::unique_lock lock(mu_);
      if (!done_.wait_for(lock, std::chrono::seconds(60),
                          [&] { return finished_ == started_; })) {
        std::fprintf(stderr, "%d of %d cycles still running after 60 s\n",
                     started_ - finished_, started_);
        std::abort();
      }
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  int started() const { return started_; }
  // The most cycles that ran at the same time since the last call.
  int TakeMostAtOnce() {
    std::lock_guard lock(mu_);
    return std::exchange(most_at_once_, running_);
  }

 private:
  int started_ = 0;  // touched by the schedule's task only, as is threads_
  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards the counts below
  std::condition_variable done_;
  int running_ = 0;
  int finished_ = 0;
  int most_at_once_ = 0;
};

class OverlapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestPki::Create("vexal test CA");
    ASSERT_TRUE(ca) << ca.error().text;
    pki_ = std::move(*ca);
    auto cert = pki_->IssueServer("server", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text;
    testing_support::Options options;
    options.cert_file = cert->cert_file;
    options.key_file = cert->key_file;
    options.token = kToken;
    options.echo_text = "198.51.100.1";
    options.keep_alive = std::chrono::seconds(1);
    server_ = std::make_unique<Standin>(options);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().text;
    server_->SetZone("example.com",
                     {testing_support::MakeRecord("1000", "www", "AAAA", "2001:db8::1"),
                      testing_support::MakeRecord("1001", "www", "A", "192.0.2.1"),
                      testing_support::MakeRecord("1002", "mail", "A", "192.0.2.2")});
    server_->SetZone("example.net",
                     {testing_support::MakeRecord("2001", "home", "A", "192.0.2.3")});
    Fault slow;
    slow.kind = Fault::Kind::kDelay;
    slow.delay = kAnswerDelay;
    slow.times = 0;  // every request
    for (const char* path : {"/", "/Record.List", "/Record.Ddns"}) {
      server_->InjectFault(path, slow);
    }
    http_ = NewCurlHttpClient(
        CurlOptions{milliseconds(10'000), DefaultUserAgent(), pki_->ca_file()});
    client_ = std::make_unique<DNSPod>(kToken, *http_, server_->BaseUrl());
    // A hosts only: the IPv6 echo is never asked.
    updater_ = std::make_unique<Updater>(
        *client_, config_,
        EchoFamilies(*http_, server_->BaseUrl() + "/", server_->BaseUrl() + "/"), logger_);
  }

  void TearDown() override {
    updater_.reset();
    client_.reset();
    http_.reset();
    if (server_) server_->Stop();
  }

  // The value of record `id` in `domain` at the stand-in, "<none>" if gone.
  std::string ValueOf(const std::string& domain, const std::string& id) const {
    const testing_support::Json zones = server_->Zones();
    for (const auto& record : zones[domain]) {
      if (record["id"] == id) return record["value"];
    }
    return "<none>";
  }

  // Checks every line written since the last call: whole, well formed,
  // about `ip`, and per cycle either the unchanged line alone or host lines
  // in configuration order, each host at most once, with the outcome that
  // `succeeds` gives for the host. Returns how many cycles logged the
  // unchanged line and how many lines each host got.
  // At most `in_phase` cycles (those started in the phase) wrote lines; the
  // others passed over hosts that running cycles were working on.
  std::pair<int, std::map<std::string, int>> CheckLines(
      const std::string& ip, const std::map<std::string, bool>& succeeds,
      const Cycles& cycles, int in_phase) {
    auto [text, written] = sink_.TakeRecord();
    // The whole text splits into exactly the lines written, in order.
    std::string joined;
    std::vector<std::pair<int, std::string>> lines;
    for (auto& [line, writer] : written) {
      joined += line;
      lines.emplace_back(CycleOfLine(line, cycles.started()), std::move(line));
    }
    EXPECT_EQ(text, joined);

    std::map<int, std::vector<std::string>> hosts_by_cycle;
    std::map<int, int> unchanged_by_cycle;
    std::map<std::string, int> per_host;
    int unchanged = 0;
    for (const auto& [cycle, line] : lines) {
      SCOPED_TRACE(line);
      EXPECT_GE(cycle, 0) << "written outside a cycle";
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      std::smatch m;
      if (!std::regex_match(line, m, kLine)) {
        ADD_FAILURE() << "malformed line";
        continue;
      }
      EXPECT_EQ(m[1], ip);
      if (!m[3].matched) {
        ++unchanged;
        ++unchanged_by_cycle[cycle];
        continue;
      }
      const std::string host = m[3];
      ++per_host[host];
      hosts_by_cycle[cycle].push_back(host);
      const auto want = succeeds.find(host);
      if (want == succeeds.end()) {
        ADD_FAILURE() << "unknown host";
      } else {
        EXPECT_EQ(m[4] == "\xE6\x88\x90\xE5\x8A\x9F", want->second) << "outcome";
      }
    }
    std::vector<std::string> order;
    for (const auto& host : config_.DomainList) {
      order.push_back(host.Prefix + "." + host.Domain);
    }
    for (const auto& [cycle, hosts] : hosts_by_cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      EXPECT_EQ(unchanged_by_cycle.count(cycle), 0u) << "unchanged and host lines";
      // A subsequence of the configured order: strictly increasing places.
      long last = -1;
      for (const auto& host : hosts) {
        const long at = std::find(order.begin(), order.end(), host) - order.begin();
        EXPECT_GT(at, last) << host << " out of order or repeated";
        last = at;
      }
    }
    for (const auto& [cycle, count] : unchanged_by_cycle) {
      EXPECT_EQ(count, 1) << "cycle " << cycle;
    }
    EXPECT_LE(hosts_by_cycle.size() + unchanged_by_cycle.size(),
              static_cast<size_t>(in_phase));
    return {unchanged, per_host};
  }

  // Requests the stand-in received since the last call, by path, and the
  // Record.List requests by domain; every Record.Ddns carried `ip` and no
  // record was updated twice.
  std::pair<std::map<std::string, int>, std::map<std::string, int>> CheckRequests(
      const std::string& ip) {
    std::map<std::string, int> by_path, lists;
    std::map<std::string, int> updates;  // by sub_domain
    for (const auto& req : server_->Requests()) {
      ++by_path[req.path];
      std::string domain, sub_domain;
      for (const auto& [name, value] : testing_support::DecodeForm(req.body)) {
        if (name == "domain") domain = value;
        if (name == "sub_domain") sub_domain = value;
      }
      if (req.path == "/Record.List") ++lists[domain];
      if (req.path == "/Record.Ddns") {
        EXPECT_TRUE(req.body.ends_with("&value=" + ip)) << req.body;
        EXPECT_EQ(++updates[sub_domain + "." + domain], 1)
            << sub_domain << "." << domain << " updated again to " << ip;
      }
    }
    server_->ClearRequests();
    return {by_path, lists};
  }

  const Config config_{kToken,
                       {{"example.com", "www"},
                        {"example.com", "mail"},
                        {"example.net", "home"}}};
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<Standin> server_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<DNSPod> client_;
  // No lock of its own: the logger promises to call it one line at a time,
  // from its one writer thread, so mixed lines (or a data race report under
  // ThreadSanitizer) would show that promise broken.
  RecordingSink sink_{RecordingSink::Locking::kUnlocked};
  Logger logger_{sink_, [] { return CycleTime(current_cycle); }};
  std::unique_ptr<Updater> updater_;
};

TEST_F(OverlapTest, CyclesStartedFasterThanTheyFinishShareStateSafely) {
  ScaledClock clock(kSpeedup);
  Cycles cycles;
  Schedule schedule(clock, cycles.Starter(),
                    [this] { updater_->UpdateRecords(); });

  // Phase 1: a new address; every host takes it, once.
  schedule.Start();
  for (int i = 1; i < kCyclesPerPhase; ++i) schedule.Step();
  cycles.JoinAll();
  const int phase1 = cycles.started();
  // Cycles did overlap: each takes several answer delays, and a tick comes
  // every few milliseconds; but never more than the schedule allows, so
  // some ticks started none.
  int at_once = cycles.TakeMostAtOnce();
  EXPECT_GE(at_once, 2);
  EXPECT_LE(at_once, kMaxRunningCycles);
  EXPECT_LT(phase1, kCyclesPerPhase);
  std::printf("phase 1: %d cycles, at most %d at once\n", phase1, at_once);
  {
    auto per_host =
        CheckLines("198.51.100.1",
                   {{"www.example.com", true},
                    {"mail.example.com", true},
                    {"home.example.net", true}},
                   cycles, phase1)
            .second;
    for (const char* host : {"www.example.com", "mail.example.com", "home.example.net"}) {
      EXPECT_EQ(per_host[host], 1) << host;
    }
    auto [requests, lists] = CheckRequests("198.51.100.1");
    EXPECT_EQ(requests["/"], phase1);  // one lookup per cycle
    EXPECT_EQ(requests["/Record.Ddns"], 3);
    // One listing per zone per cycle: example.com once, or twice when its
    // two hosts fell to two cycles.
    EXPECT_GE(lists["example.com"], 1);
    EXPECT_LE(lists["example.com"], 2);
    EXPECT_EQ(lists["example.net"], 1);
    EXPECT_EQ(requests.size(), 3u);
  }
  EXPECT_EQ(ValueOf("example.com", "1001"), "198.51.100.1");
  EXPECT_EQ(ValueOf("example.com", "1002"), "198.51.100.1");
  EXPECT_EQ(ValueOf("example.com", "1000"), "2001:db8::1");
  EXPECT_EQ(ValueOf("example.net", "2001"), "198.51.100.1");
  EXPECT_EQ(updater_->Published(),
            (std::vector<std::string>{"198.51.100.1", "198.51.100.1", "198.51.100.1"}));

  // Phase 2: the address moves and the home zone is empty, so DNSPod
  // answers with an error for that host: the cycles try it with growing
  // gaps while www and mail take the new address, once each.
  server_->SetEchoText("198.51.100.2");
  server_->SetZone("example.net", {});
  for (int i = 0; i < kCyclesPerPhase; ++i) schedule.Step();
  cycles.JoinAll();
  const int phase2 = cycles.started() - phase1;
  at_once = cycles.TakeMostAtOnce();
  EXPECT_GE(at_once, 2);
  EXPECT_LE(at_once, kMaxRunningCycles);
  std::printf("phase 2: %d cycles, at most %d at once\n", phase2, at_once);
  {
    auto [unchanged, per_host] = CheckLines(
        "198.51.100.2",
        {{"www.example.com", true}, {"mail.example.com", true}, {"home.example.net", false}},
        cycles, phase2);
    EXPECT_EQ(unchanged, 0);
    EXPECT_EQ(per_host["www.example.com"], 1);
    EXPECT_EQ(per_host["mail.example.com"], 1);
    auto [requests, lists] = CheckRequests("198.51.100.2");
    EXPECT_EQ(requests["/"], phase2);
    EXPECT_EQ(requests["/Record.Ddns"], 2);
    // One listing per try, and one line; at most 5 tries in fewer than 24
    // cycles (at cycles n, n+1, n+3, n+7, n+15).
    EXPECT_EQ(per_host["home.example.net"], lists["example.net"]);
    EXPECT_GE(lists["example.net"], 1);
    EXPECT_LE(lists["example.net"], 5);
  }
  EXPECT_EQ(ValueOf("example.com", "1001"), "198.51.100.2");
  EXPECT_EQ(ValueOf("example.com", "1002"), "198.51.100.2");
  EXPECT_EQ(ValueOf("example.com", "1000"), "2001:db8::1");
  EXPECT_EQ(updater_->Published(),
            (std::vector<std::string>{"198.51.100.2", "198.51.100.2", "198.51.100.1"}));
}

}  // namespace
}  // namespace vexal
