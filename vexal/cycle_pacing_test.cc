// How the update cycles pace their requests to DNSPod: the back-off of a
// host DNSPod answered but did not update, the hold after a refusal of the
// account, and cycles that overlap. The Updater and the DNSPod client run
// over the fake provider on a clock that moves only when told.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"

namespace vexal {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Lines = std::vector<std::string>;
using Hosts = std::vector<DomainConfig>;
using testing_support::FakeClock;
using testing_support::FakeDnspodApi;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApi[] = "https://api.test";

// The messages, without time stamps, spelt out here.
std::string Unchanged(const std::string& ip) {
  return "公网IP：" + ip + "，没有变化";
}
std::string Updated(const std::string& ip, const std::string& host) {
  return "公网IP：" + ip + "，域名记录：" + host + "，刷新成功";
}
std::string Failed(const std::string& ip, const std::string& host) {
  return "公网IP：" + ip + "，域名记录：" + host + "，刷新失败";
}
std::string Hold(const std::string& code, int hold_minutes) {
  return "DNSPod拒绝请求（代码：" + code + "），暂停请求" + std::to_string(hold_minutes) +
         "分钟";
}

// A status of DNSPod's without records, as it answers a listing it will not
// give.
std::string Status(const std::string& code) {
  return R"({"status":{"code":")" + code + R"(","message":"Login fail"}})";
}

// The Updater over the provider, with `hosts` each holding an old address;
// the echo services answer 192.0.2.1 and 2001:db8::1, and each API request
// takes `latency`.
class Cycles {
 public:
  explicit Cycles(Hosts hosts, std::chrono::nanoseconds latency = {})
      : config_{"1,abc", std::move(hosts)},
        provider_(kEchoUrl, kApi, kEcho6Url, &clock_, latency) {
    provider_.SetEcho("192.0.2.1");
    provider_.SetEcho6("2001:db8::1");
    for (const auto& h : config_.DomainList) {
      const bool v6 = h.Type == RecordType::kAAAA;
      provider_.SetRecord(h.Domain, h.Prefix, v6 ? "2001:db8::99" : "198.51.100.7",
                          RecordTypeName(h.Type));
    }
  }

  Cycles(const Cycles&) = delete;
  Cycles& operator=(const Cycles&) = delete;

  void Run() { updater_.UpdateRecords(); }

  FakeClock& clock() { return clock_; }
  FakeDnspodApi& provider() { return provider_; }
  // The lines since the last call, without their time stamps and newlines.
  Lines Messages() {
    Lines out;
    for (const std::string& line : sink_.Take()) {
      std::string_view message = std::string_view(line).substr(std::min<size_t>(20, line.size()));
      if (message.ends_with('\n')) message.remove_suffix(1);
      out.emplace_back(message);
    }
    return out;
  }
  Updater& updater() { return updater_; }
  DNSPod& client() { return client_; }

 private:
  FakeClock clock_;
  const Config config_;
  FakeDnspodApi provider_;
  testing_support::RecordingSink sink_;
  Logger logger_{sink_};
  DNSPod client_{config_.Account.LoginToken, provider_, kApi, clock_};
  Updater updater_{client_, config_, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_};
};

// Over 70 cycles at one address, which cycles try a host that keeps
// failing: every cycle when DNSPod cannot be reached; after 1, 2, 4, 8, 16
// and then 32 cycles when DNSPod answers. Only the cycles that try it
// write its line; the healthy host is updated once and never touched again,
// and no cycle writes the unchanged line while a host is not at the
// address.
TEST(CyclePacingTest, WhichCyclesTryAFailingHost) {
  std::vector<int> every_cycle;
  for (int c = 1; c <= 70; ++c) every_cycle.push_back(c);
  const std::vector<int> backing_off = {1, 2, 4, 8, 16, 32, 64};
  struct Case {
    const char* name;
    std::function<void(Cycles&, int cycle)> before;  // sets the failure up
    std::vector<int> tried;
  };
  const Case cases[] = {
      {"record not found",
       [](Cycles& c, int) { c.provider().RemoveRecord("b.test", "bad"); }, backing_off},
      {"update refused",
       [](Cycles& c, int) { c.provider().RefuseUpdate("b.test", "bad"); }, backing_off},
      {"listing answered with code 3",
       [](Cycles& c, int) { c.provider().AnswerList("b.test", Status("3")); }, backing_off},
      {"listing answered with an error page",
       [](Cycles& c, int) { c.provider().AnswerList("b.test", "<html><h1>502</h1></html>"); },
       backing_off},
      {"DNSPod not reached",
       [](Cycles& c, int) { c.provider().BreakDomain("b.test"); }, every_cycle},
      // DNSPod may have the request, and is slow to answer it.
      {"no answer within the time limit",
       [](Cycles& c, int) { c.provider().TimeOutDomain("b.test"); }, backing_off},
      {"not reached for 3 cycles, then record not found",
       [](Cycles& c, int cycle) {
         c.provider().BreakDomain("b.test", cycle <= 3);
         c.provider().RemoveRecord("b.test", "bad");
       },
       {1, 2, 3, 4, 5, 7, 11, 19, 35, 67}},
      {"update refused, with DNSPod out of reach in cycles 9 to 20",
       [](Cycles& c, int cycle) {
         // Out of reach comes before the refusal.
         c.provider().BreakDomain("b.test", cycle >= 9 && cycle <= 20);
         c.provider().RefuseUpdate("b.test", "bad");
       },
       // The try due at 16 meets the outage: tried every cycle until it
       // ends, and none of those counts; the fifth answered failure comes
       // at 21.
       {1, 2, 4, 8, 16, 17, 18, 19, 20, 21, 37, 69}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cycles cycles(Hosts{{"a.test", "good"}, {"b.test", "bad"}});
    std::vector<int> tried;
    for (int n = 1; n <= 70; ++n) {
      c.before(cycles, n);
      cycles.Run();
      const Lines messages = cycles.Messages();
      const Lines requests = cycles.provider().TakeRequests();
      Lines want;
      if (n == 1) want.push_back(Updated("192.0.2.1", "good.a.test"));
      const long lists_bad = std::ranges::count(requests, "list b.test");
      if (lists_bad > 0) {
        tried.push_back(n);
        want.push_back(Failed("192.0.2.1", "bad.b.test"));
      }
      EXPECT_EQ(messages, want) << "cycle " << n;
      EXPECT_LE(lists_bad, 1) << "cycle " << n;
      EXPECT_EQ(std::ranges::count(requests, "echo"), 1) << "cycle " << n;
      const long good = std::ranges::count_if(
          requests, [](const std::string& r) { return r.find(" a.test") != std::string::npos; });
      EXPECT_EQ(good, n == 1 ? 2 : 0) << "cycle " << n;
    }
    EXPECT_EQ(tried, c.tried);
  }
}

// A new address tries a backing-off host at once and starts its count
// afresh; a success clears the back-off.
TEST(CyclePacingTest, NewAddressAndSuccessEndTheBackoff) {
  Cycles cycles(Hosts{{"a.test", "host"}});
  FakeDnspodApi& p = cycles.provider();
  p.RemoveRecord("a.test", "host");
  std::vector<int> tried;
  std::map<int, Lines> lines;
  for (int n = 1; n <= 16; ++n) {
    if (n == 5) p.SetEcho("192.0.2.2");   // during the back-off
    if (n == 9) p.SetRecord("a.test", "host", "198.51.100.7");  // mended
    if (n == 14) {
      p.SetEcho("192.0.2.3");
      p.RefuseUpdate("a.test", "host");
    }
    if (n == 15) p.RefuseUpdate("a.test", "host", false);
    cycles.Run();
    const Lines requests = p.TakeRequests();
    if (std::ranges::count(requests, "list a.test") > 0) tried.push_back(n);
    lines[n] = cycles.Messages();
  }
  // 1, 2, 4 at the first address; at once at the second (5), then 6, 8;
  // the mended record waits for the try at 12; 13 finds it right; the third
  // address fails once (14) and is tried again at once (15).
  EXPECT_EQ(tried, (std::vector<int>{1, 2, 4, 5, 6, 8, 12, 14, 15}));
  EXPECT_EQ(lines[5], Lines{Failed("192.0.2.2", "host.a.test")});
  EXPECT_EQ(lines[11], Lines{});
  EXPECT_EQ(lines[12], Lines{Updated("192.0.2.2", "host.a.test")});
  EXPECT_EQ(lines[13], Lines{Unchanged("192.0.2.2")});
  EXPECT_EQ(lines[14], Lines{Failed("192.0.2.3", "host.a.test")});
  EXPECT_EQ(lines[15], Lines{Updated("192.0.2.3", "host.a.test")});
  EXPECT_EQ(lines[16], Lines{Unchanged("192.0.2.3")});
  const HostState state = cycles.updater().Hosts().at(0);
  EXPECT_EQ(state.published, "192.0.2.3");
  EXPECT_EQ(state.failures, 0);
  EXPECT_FALSE(state.busy);
}

// A refusal in the middle of a cycle: the host that met it fails, the hold
// line follows, the later hosts fail without a request. Until the hold
// ends, cycles look up the address and write nothing, even when it
// changes; a cycle that finds every host at the address still writes the
// unchanged line.
TEST(CyclePacingTest, HoldStopsTheCycleAndTheNextOnes) {
  Cycles cycles(Hosts{{"a.test", "one"}, {"b.test", "two"}, {"c.test", "three"}});
  FakeDnspodApi& p = cycles.provider();
  FakeClock& clock = cycles.clock();
  cycles.Run();  // all at 192.0.2.1
  p.TakeRequests();
  cycles.Messages();

  p.SetEcho("192.0.2.2");
  p.RefuseUpdateWith("a.test", "one", "-8");
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), (Lines{Failed("192.0.2.2", "one.a.test"), Hold("-8", 5),
                                      Failed("192.0.2.2", "two.b.test"),
                                      Failed("192.0.2.2", "three.c.test")}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test one 192.0.2.2"}));
  p.RefuseUpdate("a.test", "one", false);

  struct Step {
    int at_seconds;  // since the hold began
    std::string echo;
    Lines messages;
    Lines requests;
  };
  const Step steps[] = {
      {30, "192.0.2.2", {}, {"echo"}},
      {60, "192.0.2.9", {}, {"echo"}},
      // Back at the address every host last took: unchanged.
      {90, "192.0.2.1", {Unchanged("192.0.2.1")}, {"echo"}},
      {299, "192.0.2.2", {}, {"echo"}},
      // The hold is over: the hosts not at the address are tried.
      {300, "192.0.2.2",
       {Updated("192.0.2.2", "one.a.test"), Updated("192.0.2.2", "two.b.test"),
        Updated("192.0.2.2", "three.c.test")},
       {"echo", "list a.test", "ddns a.test one 192.0.2.2", "list b.test",
        "ddns b.test two 192.0.2.2", "list c.test", "ddns c.test three 192.0.2.2"}},
      {330, "192.0.2.2", {Unchanged("192.0.2.2")}, {"echo"}},
  };
  const auto hold_began = clock.Now();
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at_seconds) + " s");
    clock.SleepUntil(hold_began + seconds(s.at_seconds));
    p.SetEcho(s.echo);
    cycles.Run();
    EXPECT_EQ(cycles.Messages(), s.messages);
    EXPECT_EQ(p.TakeRequests(), s.requests);
  }
}

// With both families: a refusal met in the A part fails the AAAA hosts of
// the same cycle too, without a request; the next cycles, on hold, ask
// both echo services and write nothing.
TEST(CyclePacingTest, HoldMetInOneFamilyStopsTheOther) {
  Cycles cycles(Hosts{{"a.test", "one"},
                      {"b.test", "two"},
                      {"a.test", "one", RecordType::kAAAA}});
  FakeDnspodApi& p = cycles.provider();
  p.RefuseUpdateWith("b.test", "two", "-2");
  cycles.Run();
  EXPECT_EQ(cycles.Messages(),
            (Lines{Updated("192.0.2.1", "one.a.test"), Failed("192.0.2.1", "two.b.test"),
                   Hold("-2", 5), Failed("2001:db8::1", "one.a.test")}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test one 192.0.2.1",
                             "list b.test", "ddns b.test two 192.0.2.1", "echo6"}));
  p.RefuseUpdate("b.test", "two", false);

  cycles.clock().Advance(seconds(30));
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), Lines{});
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "echo6"}));

  cycles.clock().Advance(minutes(5));
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), (Lines{Updated("192.0.2.1", "two.b.test"),
                                      Updated("2001:db8::1", "one.a.test")}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list b.test", "ddns b.test two 192.0.2.1", "echo6",
                             "list a.test", "modify a.test one 2001:db8::1"}));
}

// A rejected token for a day, 50 hosts, a cycle every 30 s on the real
// schedule, each request taking 2 s: never more than two refused logins in
// any 5 minutes; holds of 5, 10, 20, 40 and then 60 minutes; each hold
// begins with the failure lines of every host and one hold line. After the
// token is accepted once, the next refusal holds for 5 minutes again.
TEST(CyclePacingTest, RejectedTokenForADay) {
  constexpr int kHosts = 50;
  std::vector<DomainConfig> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back({"z" + std::to_string(i % 7) + ".test", "h" + std::to_string(i)});
  }
  Cycles cycles(hosts, seconds(2));
  FakeDnspodApi& p = cycles.provider();
  FakeClock& clock = cycles.clock();
  p.RefuseToken();
  Schedule schedule(
      clock,
      [](Task task) {
        task();  // each cycle runs to its end within its tick
        return true;
      },
      [&] { cycles.Run(); });

  std::vector<Clock::time_point> refused;  // when each refused request arrived
  std::vector<int> holds;                  // minutes, in order
  std::vector<Clock::time_point> hold_starts;
  int accepted_at_tick = -1;
  auto check_cycle = [&](int tick) {
    const Lines messages = cycles.Messages();
    const auto times = p.ApiTimes();
    const Lines requests = p.TakeRequests();
    if (tick == accepted_at_tick) {
      EXPECT_EQ(messages.size(), static_cast<size_t>(kHosts)) << "tick " << tick;
      return;
    }
    refused.insert(refused.end(), times.begin(), times.end());
    if (requests.size() == 1) {
      EXPECT_EQ(messages, Lines{}) << "tick " << tick;
      return;
    }
    // A refused cycle: one request, every host's failure line, one hold
    // line after the first host's.
    ASSERT_EQ(requests.size(), 2u) << "tick " << tick;
    ASSERT_EQ(messages.size(), static_cast<size_t>(kHosts + 1)) << "tick " << tick;
    const std::string ip = tick > accepted_at_tick && accepted_at_tick >= 0 ? "192.0.2.2"
                                                                            : "192.0.2.1";
    EXPECT_EQ(messages[0], Failed(ip, "h0.z0.test")) << "tick " << tick;
    EXPECT_EQ(messages[2], Failed(ip, "h1.z1.test")) << "tick " << tick;
    EXPECT_EQ(messages.back(), Failed(ip, "h49.z0.test")) << "tick " << tick;
    const std::string hold = messages[1];
    bool known = false;
    for (const int m : {5, 10, 20, 40, 60}) {
      if (hold == Hold("-1", m)) {
        holds.push_back(m);
        hold_starts.push_back(times.back());
        known = true;
      }
    }
    EXPECT_TRUE(known) << "tick " << tick << ": " << hold;
  };

  constexpr int kTicksPerHour = 120;
  schedule.Start();
  check_cycle(0);
  for (int tick = 1; tick <= 24 * kTicksPerHour; ++tick) {
    if (tick == 12 * kTicksPerHour) {
      // The token is accepted for a while: the hosts are updated once the
      // hold in progress has ended, and then refused again at a new
      // address.
      p.RefuseToken(false);
    }
    schedule.Step();
    if (accepted_at_tick < 0 && tick >= 12 * kTicksPerHour && !p.ApiTimes().empty()) {
      accepted_at_tick = tick;
      check_cycle(tick);
      p.SetEcho("192.0.2.2");
      p.RefuseToken();
      continue;
    }
    check_cycle(tick);
  }
  ASSERT_GE(accepted_at_tick, 0);

  // Never more than two refused logins in any 5 minutes.
  for (size_t i = 0; i < refused.size(); ++i) {
    size_t in_window = 0;
    for (size_t j = i; j < refused.size() && refused[j] < refused[i] + minutes(5); ++j) {
      ++in_window;
    }
    EXPECT_LE(in_window, 2u) << "from " << FakeClock::Sec(refused[i]) << " s";
  }
  // The holds: doubling to an hour, and afresh after the accepted token.
  std::vector<int> want;
  for (const int m : {5, 10, 20, 40}) want.push_back(m);
  const size_t before = static_cast<size_t>(
      std::ranges::count_if(hold_starts, [&](Clock::time_point t) {
        return t < Clock::time_point(seconds(12 * 3600));
      }));
  while (want.size() < before) want.push_back(60);
  for (const int m : {5, 10, 20, 40}) want.push_back(m);
  while (want.size() < holds.size()) want.push_back(60);
  EXPECT_EQ(holds, want);
  // In the first half day: refusals at 0, 330, 960, 2190 and 4620 s, then
  // every 3630 s (an hour and a tick) up to 40920 s.
  EXPECT_EQ(before, 15u);
  // Each refusal waited its hold out, and came within a tick and a
  // request after its end.
  for (size_t i = 0; i + 1 < hold_starts.size(); ++i) {
    if (hold_starts[i] < Clock::time_point(seconds(12 * 3600)) &&
        hold_starts[i + 1] >= Clock::time_point(seconds(12 * 3600))) {
      continue;  // the accepted token lies between
    }
    const auto gap = hold_starts[i + 1] - hold_starts[i];
    EXPECT_GE(gap, minutes(holds[i])) << "hold " << i;
    EXPECT_LE(gap, minutes(holds[i]) + seconds(30 + 2)) << "hold " << i;
  }
  EXPECT_EQ(refused.size(), holds.size());
}

// Two cycles overlap: the second passes over the hosts the first is still
// working on, and takes only the one the first has finished with.
TEST(CyclePacingTest, OverlappingCycleSkipsHostsInProgress) {
  Cycles cycles(Hosts{{"a.test", "first"}, {"b.test", "second"}, {"c.test", "third"}});
  FakeDnspodApi& p = cycles.provider();
  // The first host's record is missing (DNSPod answers: it will be tried
  // again at the next cycle); the second host's listing is held up.
  p.RemoveRecord("a.test", "first");
  std::counting_semaphore<> listing(0);
  std::binary_semaphore release(0);
  p.OnList([&](const std::string& domain) {
    if (domain != "b.test") return;
    listing.release();
    // A cycle that never lets go fails the test instead of hanging it.
    if (!release.try_acquire_for(seconds(10))) ADD_FAILURE() << "list b.test held up for good";
  });
  std::thread first([&] { cycles.Run(); });
  ASSERT_TRUE(listing.try_acquire_for(seconds(5)));
  EXPECT_EQ(cycles.Messages(), Lines{Failed("192.0.2.1", "first.a.test")});
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "list b.test"}));
  std::vector<bool> busy;
  for (const HostState& h : cycles.updater().Hosts()) busy.push_back(h.busy);
  EXPECT_EQ(busy, (std::vector<bool>{false, true, true}));

  // The second cycle, while the first waits: the first host only.
  p.SetRecord("a.test", "first", "198.51.100.7");
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), Lines{Updated("192.0.2.1", "first.a.test")});
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test first 192.0.2.1"}));
  // And a third, with nothing left to take: no line.
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), Lines{});
  EXPECT_EQ(p.TakeRequests(), Lines{"echo"});

  release.release();
  first.join();
  p.OnList(nullptr);
  EXPECT_EQ(cycles.Messages(), (Lines{Updated("192.0.2.1", "second.b.test"),
                                      Updated("192.0.2.1", "third.c.test")}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"ddns b.test second 192.0.2.1", "list c.test",
                             "ddns c.test third 192.0.2.1"}));
  cycles.Run();
  EXPECT_EQ(cycles.Messages(), Lines{Unchanged("192.0.2.1")});
}

// The address changes while a host's update is under way: the passes that
// learn the new address pass over the host, and the pass that holds it
// brings it to the family's newest address as soon as the update ends,
// once however many changes came; its later hosts go to that address too.
// A change back to the value in flight needs nothing more, and a change
// back to the value listed before the update is sent, since the record
// holds the update's value now.
TEST(CyclePacingTest, ChangeDuringAnUpdateIsPublishedWhenItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> changes;  // the addresses learnt during the update
    Lines lines;                       // after the update in flight ends
    Lines requests;                    // sent after the update in flight
  };
  const Case cases[] = {
      {"changed twice",
       {"192.0.2.2", "192.0.2.3"},
       {Updated("192.0.2.1", "one.a.test"), Updated("192.0.2.3", "one.a.test"),
        Updated("192.0.2.3", "two.b.test")},
       {"ddns a.test one 192.0.2.3", "list b.test", "ddns b.test two 192.0.2.3"}},
      {"changed and back to the value in flight",
       {"192.0.2.2", "192.0.2.1"},
       {Updated("192.0.2.1", "one.a.test"), Updated("192.0.2.1", "two.b.test")},
       {"list b.test", "ddns b.test two 192.0.2.1"}},
      {"back to the value listed before the update",
       {"198.51.100.7"},
       {Updated("192.0.2.1", "one.a.test"), Updated("198.51.100.7", "one.a.test"),
        Updated("198.51.100.7", "two.b.test")},
       // The second host's record holds that value already.
       {"ddns a.test one 198.51.100.7", "list b.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cycles cycles(Hosts{{"a.test", "one"}, {"b.test", "two"}});
    FakeDnspodApi& p = cycles.provider();
    std::binary_semaphore arrived(0), release(0);
    bool held = false;
    p.OnUpdate([&](const std::string&) {
      if (std::exchange(held, true)) return;  // the first update only
      arrived.release();
      if (!release.try_acquire_for(seconds(10))) ADD_FAILURE() << "update held up for good";
    });
    std::thread first([&] { cycles.Run(); });
    ASSERT_TRUE(arrived.try_acquire_for(seconds(5)));
    EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test one 192.0.2.1"}));
    for (const std::string& address : c.changes) {
      p.SetEcho(address);
      cycles.updater().Update(FamilyBit(RecordType::kA), Trigger::kEvent);
      // Both hosts are in the first pass's hands: nothing is sent.
      EXPECT_EQ(p.TakeRequests(), Lines{"echo"}) << address;
      EXPECT_EQ(cycles.Messages(), Lines{}) << address;
    }
    release.release();
    first.join();
    p.OnUpdate(nullptr);
    EXPECT_EQ(cycles.Messages(), c.lines);
    EXPECT_EQ(p.TakeRequests(), c.requests);
    for (const HostState& h : cycles.updater().Hosts()) EXPECT_FALSE(h.busy);
    EXPECT_EQ(p.Value("a.test", "one"), c.changes.back());
    EXPECT_EQ(p.Value("b.test", "two"), c.changes.back());
    cycles.Run();
    EXPECT_EQ(cycles.Messages(), Lines{Unchanged(c.changes.back())});
    EXPECT_EQ(p.TakeRequests(), Lines{"echo"});
  }
}

// A cycle ended by an exception (a transport out of memory) lets go of its
// hosts and of its place at the client's gate, which admits one request at
// a time until the token is proven: the next cycle takes the hosts.
TEST(CyclePacingTest, CycleEndedByAnExceptionLetsItsHostsGo) {
  Cycles cycles(Hosts{{"a.test", "one"}, {"b.test", "two"}});
  FakeDnspodApi& p = cycles.provider();
  bool thrown = false;
  p.OnList([&](const std::string& domain) {  // the very first request
    if (domain == "a.test" && !std::exchange(thrown, true)) throw std::bad_alloc();
  });
  EXPECT_THROW(cycles.Run(), std::bad_alloc);
  EXPECT_EQ(cycles.Messages(), Lines{});
  for (const HostState& h : cycles.updater().Hosts()) EXPECT_FALSE(h.busy);
  p.TakeRequests();

  // A place lost at the gate would hold the next request for ever: the
  // cycle runs on a thread of its own, and a hang ends the test program.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread next([&] {
    cycles.Run();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, seconds(10), [&] { return done; })) {
      std::fprintf(stderr, "the cycle after the exception never got through the gate\n");
      std::abort();
    }
  }
  next.join();
  EXPECT_EQ(cycles.Messages(), (Lines{Updated("192.0.2.1", "one.a.test"),
                                      Updated("192.0.2.1", "two.b.test")}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test one 192.0.2.1",
                             "list b.test", "ddns b.test two 192.0.2.1"}));
}

}  // namespace
}  // namespace vexal
