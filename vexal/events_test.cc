#include "vexal/events.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/logger.h"
#include "vexal/source.h"

namespace vexal {

// Printed by gtest when two notifications differ.
void PrintTo(const Notification& n, std::ostream* os) {
  *os << "{" << EventName(n.event) << " host=\"" << n.host << "\" type=\"" << n.type
      << "\" address=\"" << n.address << "\" previous=\"" << n.previous << "\" message=\""
      << n.message << "\" time=\"" << n.time << "\"}";
}

namespace {

using std::chrono::minutes;
using Lines = std::vector<std::string>;
using Notifications = std::vector<Notification>;
using testing_support::FakeDnspodApi;
using testing_support::RecordingNotificationSink;
using testing_support::RecordingSink;
using testing_support::ScriptedProvider;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApiUrl[] = "https://api.test";
constexpr char kOld[] = "198.51.100.7";

std::string Ok(const std::string& ip, const std::string& host) {
  return "公网IP：" + ip + "，域名记录：" + host + "，刷新成功";
}
std::string Bad(const std::string& ip, const std::string& host) {
  return "公网IP：" + ip + "，域名记录：" + host + "，刷新失败";
}

Notification Note(Event event, std::string host, std::string type, std::string address,
                  std::string previous, std::string message, std::string time) {
  return Notification{event,           std::move(host),    std::move(type), std::move(address),
                      std::move(previous), std::move(message), std::move(time)};
}

// ---------------------------------------------------------------- rules

// A host's outcomes, one after another, and what each fires.
TEST(EventRulesTest, HostOutcomesInTurn) {
  struct Step {
    const char* what;
    bool ok;
    bool changed;      // of a success
    FailureKind kind;  // of a failure
    EventSet fires;
  };
  const EventSet updated = EventBit(Event::kUpdated), failed = EventBit(Event::kFailed),
                 recovered = EventBit(Event::kRecovered);
  const Step steps[] = {
      {"first try, record held the value", true, false, {}, 0},
      {"a new value", true, true, {}, updated},
      {"unreachable: up to date, so it fails", false, false, FailureKind::kUnreachable, failed},
      {"answered: failing already", false, false, FailureKind::kAnswered, 0},
      {"timed out: failing already", false, false, FailureKind::kTimedOut, 0},
      {"the hold's failure: nothing", false, false, FailureKind::kOnHold, 0},
      {"success without a change", true, false, {}, recovered},
      {"the hold's refusal of an up-to-date host", false, false, FailureKind::kRefused, 0},
      {"on hold: still up to date", false, false, FailureKind::kOnHold, 0},
      {"so an answered failure fires", false, false, FailureKind::kAnswered, failed},
      {"recovered with a new value", true, true, {}, updated | recovered},
      {"then only updates", true, true, {}, updated},
  };
  HostTold told;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const EventSet fired = step.ok ? EventTracker::HostSucceeded(told, step.changed)
                                   : EventTracker::HostFailed(told, step.kind);
    EXPECT_EQ(fired, step.fires);
  }
}

// The pause: held at each begin, resumed once, and only when the provider
// holds nothing back.
TEST(EventRulesTest, PauseHeldAndResumed) {
  ScriptedProvider provider;
  EventTracker tracker;
  EXPECT_EQ(tracker.Succeeded(provider), 0u) << "no pause was told";
  provider.FailNext(false, FailureKind::kRefused, "-1", minutes(5));
  ASSERT_FALSE(provider.List("example.com", "www", RecordType::kA));  // the hold begins
  EXPECT_EQ(tracker.HoldBegan(), EventBit(Event::kHeld));
  EXPECT_EQ(tracker.Succeeded(provider), 0u) << "the pause is on";
  provider.EndHold();
  EXPECT_EQ(tracker.Succeeded(provider), EventBit(Event::kResumed));
  EXPECT_EQ(tracker.Succeeded(provider), 0u) << "resumed once";
  EXPECT_EQ(tracker.HoldBegan(), EventBit(Event::kHeld));  // a second pause
  EXPECT_EQ(tracker.Succeeded(provider), EventBit(Event::kResumed));
}

// ------------------------------------------------------ through the updater

using Hosts = std::vector<DomainConfig>;

// A real Updater over the scripted provider (listings per host), the echo
// services of the fake API (192.0.2.1 and 2001:db8::1), a log whose clock
// moves a second per cycle, and a recording sink.
class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // Each host's record holds `values[i]` (kOld when not given; none when
  // "").
  static Hosts ThreeHosts() {
    return {{"example.com", "www"}, {"example.net", "home"}, {"example.com", "mail"}};
  }
  explicit EventsTest(Hosts hosts = ThreeHosts(), std::vector<std::string> values = {})
      : config_{"unused,by-the-double", std::move(hosts)} {
    for (size_t i = 0; i < config_.DomainList.size(); ++i) {
      const std::string value = i < values.size() ? values[i] : kOld;
      if (!value.empty()) AddRecord(config_.DomainList[i], value);
    }
    echo_.SetEcho(std::string("192.0.2.1\n"));
    echo_.SetEcho6(std::string("2001:db8::1\n"));
    updater_.SetNotificationSink(&notes_);
  }

  void AddRecord(const DomainConfig& h, const std::string& value) {
    provider_.AddRecord(h.Domain, h.Prefix, RecordTypeName(h.Type), value);
  }

  // One schedule's cycle, a second after the last.
  void Cycle() {
    ++seconds_;
    updater_.UpdateRecords();
  }
  // The stamp of cycle `n` (from 1): "2019/06/01 08:05:<n>".
  static std::string Time(int n) {
    return "2019/06/01 08:05:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
  }

  // The log's messages since the last call, without stamps and line ends.
  Lines Messages() {
    Lines out;
    for (const std::string& line : log_.Take()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  const Config config_;
  ScriptedProvider provider_{/*per_host=*/true};
  FakeDnspodApi echo_{kEchoUrl, kApiUrl, kEcho6Url};  // its echo services only
  RecordingSink log_;
  int seconds_ = 0;
  Logger logger_{log_, [this] {
                   // 2019-06-01 08:05:00 UTC, and a second per cycle.
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376300 + seconds_));
                 }};
  RecordingNotificationSink notes_;
  Updater updater_{provider_, config_, EchoFamilies(echo_, kEchoUrl, kEcho6Url), logger_};
};

// A host DNSPod keeps answering with a failure (its record not found):
// `failed` once, at its first failure, none in the back-off's tries after
// it, `recovered` (and `updated`) at its first success, then nothing while
// the address stays.
class WwwWithoutRecordTest : public EventsTest {
 protected:
  WwwWithoutRecordTest() : EventsTest(ThreeHosts(), {""}) {}
};

TEST_F(WwwWithoutRecordTest, FailedOnceAcrossTheBackoffThenRecovered) {
  Cycle();  // www fails; home and mail are updated
  EXPECT_EQ(Messages(), (Lines{Bad("192.0.2.1", "www.example.com"),
                               Ok("192.0.2.1", "home.example.net"),
                               Ok("192.0.2.1", "mail.example.com")}));
  EXPECT_EQ(notes_.Take(),
            (Notifications{
                // Nothing was published before: no previous value known.
                Note(Event::kFailed, "www.example.com", "A", "192.0.2.1", "",
                     Bad("192.0.2.1", "www.example.com"), Time(1)),
                Note(Event::kUpdated, "home.example.net, mail.example.com", "A", "192.0.2.1",
                     kOld,
                     Ok("192.0.2.1", "home.example.net") + "\n" +
                         Ok("192.0.2.1", "mail.example.com"),
                     Time(1)),
            }));
  // The back-off tries www again in cycles 2 and 4 (both fail), then in 8.
  Lines tried;
  for (int c = 2; c <= 7; ++c) {
    Cycle();
    for (const std::string& m : Messages()) tried.push_back(std::to_string(c) + " " + m);
    EXPECT_EQ(notes_.Take(), Notifications{}) << "cycle " << c;
  }
  EXPECT_EQ(tried, (Lines{"2 " + Bad("192.0.2.1", "www.example.com"),
                          "4 " + Bad("192.0.2.1", "www.example.com")}));
  AddRecord(config_.DomainList[0], kOld);
  Cycle();  // 8: www succeeds
  EXPECT_EQ(notes_.Take(),
            (Notifications{
                Note(Event::kUpdated, "www.example.com", "A", "192.0.2.1", kOld,
                     Ok("192.0.2.1", "www.example.com"), Time(8)),
                Note(Event::kRecovered, "www.example.com", "A", "192.0.2.1", kOld,
                     Ok("192.0.2.1", "www.example.com"), Time(8)),
            }));
  Cycle();
  EXPECT_EQ(Messages().size(), 2u);  // cycle 8's line and the unchanged line
  EXPECT_EQ(notes_.Take(), Notifications{});

  // Failing again after recovering is news again.
  echo_.SetEcho(std::string("192.0.2.2\n"));
  provider_.FailNext(false, FailureKind::kUnreachable, "no route");
  Cycle();
  const Notifications notes = notes_.Take();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], Note(Event::kFailed, "www.example.com", "A", "192.0.2.2", "192.0.2.1",
                           Bad("192.0.2.2", "www.example.com"), Time(10)));
  EXPECT_EQ(notes[1].host, "home.example.net, mail.example.com");
  EXPECT_EQ(notes[1].previous, "192.0.2.1");
}

// A refusal of the credentials: `held` once, with the hold line; the hosts
// it fails fire no `failed`; the passes during the pause fire nothing; the
// first success after it `resumed`, once; a second pause `held` again.
TEST_F(EventsTest, HeldOncePerPauseThenResumed) {
  provider_.FailNext(true, FailureKind::kRefused, "-1", minutes(5));
  Cycle();
  EXPECT_EQ(Messages(), (Lines{Bad("192.0.2.1", "www.example.com"),
                               "DNSPod拒绝请求（代码：-1），暂停请求5分钟",
                               Bad("192.0.2.1", "home.example.net"),
                               Bad("192.0.2.1", "mail.example.com")}));
  EXPECT_EQ(notes_.Take(), (Notifications{Note(Event::kHeld, "", "", "", "",
                                               "DNSPod拒绝请求（代码：-1），暂停请求5分钟",
                                               Time(1))}));
  for (int c = 2; c <= 4; ++c) Cycle();  // on hold: no request, no line
  EXPECT_EQ(Messages(), Lines{});
  EXPECT_EQ(notes_.Take(), Notifications{});

  provider_.EndHold();
  Cycle();
  EXPECT_EQ(notes_.Take(),
            (Notifications{
                Note(Event::kUpdated, "www.example.com, home.example.net, mail.example.com", "A",
                     "192.0.2.1", kOld,
                     Ok("192.0.2.1", "www.example.com") + "\n" +
                         Ok("192.0.2.1", "home.example.net") + "\n" +
                         Ok("192.0.2.1", "mail.example.com"),
                     Time(5)),
                // The first success's line; no `recovered`: no `failed` came.
                Note(Event::kResumed, "", "", "", "", Ok("192.0.2.1", "www.example.com"),
                     Time(5)),
            }));

  // A second pause, met by an event's pass at a new address.
  echo_.SetEcho(std::string("192.0.2.2\n"));
  provider_.FailNext(false, FailureKind::kRefused, "10001", minutes(60));
  ++seconds_;
  updater_.Update(kAllFamilies, Trigger::kEvent);
  EXPECT_EQ(notes_.Take(), (Notifications{Note(Event::kHeld, "", "", "", "",
                                               "DNSPod拒绝请求（代码：10001），暂停请求60分钟",
                                               Time(6))}));
}

// A forced cycle (Forget) lists every host again: a host that holds its
// value fires no `updated`, and one that was failing no second `failed`.
TEST_F(EventsTest, ForgetFiresNothingOfItsOwn) {
  provider_.FailNext(false, FailureKind::kAnswered, "busy");  // www
  Cycle();
  Messages();
  ASSERT_EQ(notes_.Take().size(), 2u);  // www failed, the others updated
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(updater_.Forget(), 3u);
    provider_.FailNext(false, FailureKind::kAnswered, "busy");  // www again
    Cycle();
    EXPECT_EQ(Messages(), (Lines{Bad("192.0.2.1", "www.example.com"),
                                 Ok("192.0.2.1", "home.example.net"),
                                 Ok("192.0.2.1", "mail.example.com")}));
    EXPECT_EQ(notes_.Take(), Notifications{});
  }
  EXPECT_EQ(updater_.Forget(), 3u);
  Cycle();
  const Notifications notes = notes_.Take();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].event, Event::kUpdated);
  EXPECT_EQ(notes[1].event, Event::kRecovered);
  EXPECT_EQ(notes[1].host, "www.example.com");
}

// A re-read keeps what was told of the hosts it keeps, wherever they stand
// now; a host new to the configuration starts up to date.
TEST_F(EventsTest, ReloadKeepsWhatWasToldOfTheHostsKept) {
  provider_.FailNext(false, FailureKind::kAnswered, "busy");  // www
  Cycle();
  Messages();
  ASSERT_EQ(notes_.Take().size(), 2u);
  const DomainConfig ftp{"example.org", "ftp"};
  AddRecord(ftp, kOld);
  const Config next{"unused,by-the-double",
                    {{"example.com", "mail"}, ftp, {"example.com", "www"}}};
  updater_.Reload(next, EchoFamilies(echo_, kEchoUrl, kEcho6Url), nullptr);
  provider_.FailNext(false, FailureKind::kAnswered, "busy");  // ftp, new
  provider_.FailNext(false, FailureKind::kAnswered, "busy");  // www, due again
  Cycle();  // 2
  EXPECT_EQ(Messages(), (Lines{Bad("192.0.2.1", "ftp.example.org"),
                               Bad("192.0.2.1", "www.example.com")}));
  EXPECT_EQ(notes_.Take(), (Notifications{Note(Event::kFailed, "ftp.example.org", "A",
                                               "192.0.2.1", "",
                                               Bad("192.0.2.1", "ftp.example.org"), Time(2))}));
  Cycle();  // 3: ftp's back-off is over, www's not
  Cycle();  // 4: www's is
  const Notifications notes = notes_.Take();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[1], Note(Event::kRecovered, "ftp.example.org", "A", "192.0.2.1", kOld,
                           Ok("192.0.2.1", "ftp.example.org"), Time(3)));
  EXPECT_EQ(notes[3], Note(Event::kRecovered, "www.example.com", "A", "192.0.2.1", kOld,
                           Ok("192.0.2.1", "www.example.com"), Time(4)));
}

// Ten A hosts of one pass in two zones, out of any sorted order, and an AAAA
// host: one notification per event and address, the hosts in configuration
// order; two with no record fail, one held another value before.
class TenHostsTest : public EventsTest {
 protected:
  static Hosts Ten() {
    Hosts hosts;
    for (int i = 0; i < 10; ++i) {
      hosts.push_back({i % 3 == 0 ? "example.net" : "example.com", "h" + std::to_string(9 - i)});
    }
    hosts.push_back({"example.com", "v6", RecordType::kAAAA, {}});
    return hosts;
  }
  static std::vector<std::string> Values() {
    std::vector<std::string> values(11, kOld);
    values[2] = values[7] = "";  // no record
    values[5] = "198.51.100.8";
    values[10] = "2001:db8::99";
    return values;
  }
  TenHostsTest() : EventsTest(Ten(), Values()) {}
};

TEST_F(TenHostsTest, OneNotificationPerEventAndAddress) {
  Cycle();
  std::string updated, updated_lines, previous, failed, failed_lines;
  for (const int i : {0, 1, 3, 4, 5, 6, 8, 9}) {
    const std::string name = config_.DomainList[i].Prefix + "." + config_.DomainList[i].Domain;
    updated += (updated.empty() ? "" : ", ") + name;
    updated_lines += (updated_lines.empty() ? "" : "\n") + Ok("192.0.2.1", name);
    previous += (previous.empty() ? "" : ", ") + std::string(i == 5 ? "198.51.100.8" : kOld);
  }
  for (const int i : {2, 7}) {
    const std::string name = config_.DomainList[i].Prefix + "." + config_.DomainList[i].Domain;
    failed += (failed.empty() ? "" : ", ") + name;
    failed_lines += (failed_lines.empty() ? "" : "\n") + Bad("192.0.2.1", name);
  }
  EXPECT_EQ(updated,
            "h9.example.net, h8.example.com, h6.example.net, h5.example.com, h4.example.com, "
            "h3.example.net, h1.example.com, h0.example.net");
  EXPECT_EQ(notes_.Take(),
            (Notifications{
                Note(Event::kUpdated, updated, "A", "192.0.2.1", previous, updated_lines, Time(1)),
                Note(Event::kFailed, failed, "A", "192.0.2.1", "", failed_lines, Time(1)),
                Note(Event::kUpdated, "v6.example.com", "AAAA", "2001:db8::1", "2001:db8::99",
                     Ok("2001:db8::1", "v6.example.com"), Time(1)),
            }));
}

// Without a sink (or once it is taken away) nothing is posted, and the
// passes write and ask exactly what they do with one.
TEST(EventsWithoutSinkTest, NothingPostedAndTheSamePasses) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const Config config{"unused,by-the-double", {{"example.com", "www"}, {"example.net", "home"}}};
  struct Run {
    Lines log, calls;
  };
  const auto run = [&config](RecordingNotificationSink* sink, bool take_away) {
    ScriptedProvider provider{/*per_host=*/true};
    provider.AddRecord("example.com", "www", "A", kOld);
    provider.AddRecord("example.net", "home", "A", kOld);
    FakeDnspodApi echo{kEchoUrl, kApiUrl, kEcho6Url};
    echo.SetEcho(std::string("192.0.2.1\n"));
    RecordingSink log;
    Logger logger{log, [] { return std::chrono::system_clock::time_point(); }};
    Updater updater{provider, config, EchoFamilies(echo, kEchoUrl, kEcho6Url), logger};
    updater.SetNotificationSink(sink);
    if (take_away) updater.SetNotificationSink(nullptr);
    provider.FailNext(false, FailureKind::kAnswered, "busy");  // www fails
    updater.UpdateRecords();
    updater.UpdateRecords();  // www recovers
    updater.UpdateRecords();  // unchanged
    echo.SetEcho(std::string("192.0.2.2\n"));
    provider.FailNext(true, FailureKind::kRefused, "-1", minutes(5));
    updater.UpdateRecords();  // held
    provider.EndHold();
    updater.UpdateRecords();  // resumed
    return Run{log.Take(), provider.Calls()};
  };
  RecordingNotificationSink told, taken_away;
  const Run with = run(&told, false);
  EXPECT_EQ(told.Take().size(), 7u);  // every kind fired
  const Run without = run(nullptr, false);
  const Run after = run(&taken_away, true);
  EXPECT_EQ(taken_away.Take(), Notifications{});
  EXPECT_EQ(without.log, with.log);
  EXPECT_EQ(without.calls, with.calls);
  EXPECT_EQ(after.log, with.log);
  EXPECT_EQ(after.calls, with.calls);
}

}  // namespace
}  // namespace vexal
