// The updater with hosts whose record is picked by line or id, or made when
// missing, on the Provider seam alone.
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/logger.h"
#include "vexal/provider/legacy.h"
#include "vexal/source.h"

namespace vexal {
namespace {

using Lines = std::vector<std::string>;
using testing_support::FakeDnspodApi;
using testing_support::RecordingSink;
using testing_support::ScriptedProvider;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApiUrl[] = "https://api.test";
constexpr char kStamp[] = "2019/06/01 08:05:09 ";

std::string Updated(const std::string& ip, const std::string& host) {
  return kStamp + ("公网IP：" + ip) + "，域名记录：" + host + "，刷新成功\n";
}
std::string Failed(const std::string& ip, const std::string& host) {
  return kStamp + ("公网IP：" + ip) + "，域名记录：" + host + "，刷新失败\n";
}
std::string Unchanged(const std::string& ip) {
  return kStamp + ("公网IP：" + ip) + "，没有变化\n";
}

DomainConfig Host(std::string prefix, std::string line = "", std::string id = "",
                  bool create = false, RecordType type = RecordType::kA) {
  DomainConfig h{"example.com", std::move(prefix), type, {}};
  h.Line = std::move(line);
  h.RecordId = std::move(id);
  h.Create = create;
  return h;
}

class CycleRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // A pass at the IPv4 address `ip` (and the IPv6 address `ip6`).
  void Pass(const std::string& ip, const std::string& ip6 = "2001:db8::1") {
    echo_.SetEcho(ip);
    echo_.SetEcho6(ip6);
    updater_->UpdateRecords();
  }
  void Start(std::vector<DomainConfig> hosts) {
    config_.DomainList = std::move(hosts);
    updater_ = std::make_unique<Updater>(provider_, config_, Families(), logger_);
  }
  std::vector<Family> Families() { return EchoFamilies(echo_, kEchoUrl, kEcho6Url); }

  Config config_{"unused,by-the-double", {}};
  ScriptedProvider provider_;
  FakeDnspodApi echo_{kEchoUrl, kApiUrl, kEcho6Url};  // its echo services only
  RecordingSink sink_;
  Logger logger_{sink_, [] {
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376309));
                 }};
  std::unique_ptr<Updater> updater_;
};

// Which record each host keeps: by its line, by its id, or the first of
// its name and type. A host whose record is missing fails, and nothing is
// set for it.
TEST_F(CycleRecordsTest, EachHostKeepsTheRecordItsOwnerMeant) {
  struct Case {
    const char* what;
    DomainConfig host;
    const char* set;  // the id set; nullptr: the host fails, nothing set
  };
  const Case cases[] = {
      {"no line: the first A record, on any line", Host("home"), "2"},
      {"its line", Host("home", "默认"), "3"},
      {"another line further down", Host("home", "电信"), "4"},
      {"a line without a record of the name", Host("home", "联通"), nullptr},
      {"its id", Host("home", "", "5"), "5"},
      {"its id and line", Host("home", "默认", "5"), "5"},
      {"its id on another line than given", Host("home", "电信", "5"), nullptr},
      {"the id of the AAAA record of the name", Host("home", "", "1"), nullptr},
      {"an id of no record", Host("home", "", "77"), nullptr},
      {"an AAAA host on the same name", Host("home", "", "", false, RecordType::kAAAA), "1"},
      {"an AAAA host on a line only A records have",
       Host("home", "电信", "", false, RecordType::kAAAA), nullptr},
      {"an AAAA host with the A record's id", Host("home", "", "3", false, RecordType::kAAAA),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProvider provider;
    provider.AddRecord("example.com", "home", "AAAA", "2001:db8::9", "默认");  // 1
    provider.AddRecord("example.com", "home", "A", "198.51.100.1", "境外");    // 2
    provider.AddRecord("example.com", "home", "A", "198.51.100.1", "默认");    // 3
    provider.AddRecord("example.com", "home", "A", "198.51.100.1", "电信");    // 4
    provider.AddRecord("example.com", "home", "A", "198.51.100.1", "默认");    // 5
    config_.DomainList = {c.host};
    Updater updater(provider, config_, Families(), logger_);
    echo_.SetEcho(std::string("192.0.2.1"));
    echo_.SetEcho6(std::string("2001:db8::7"));
    updater.UpdateRecords();
    const std::string ip = c.host.Type == RecordType::kA ? "192.0.2.1" : "2001:db8::7";
    EXPECT_EQ(sink_.Take(), Lines{(c.set ? Updated : Failed)(ip, "home.example.com")});
    Lines sets;
    for (const std::string& call : provider.Calls()) {
      if (!call.starts_with("list")) sets.push_back(call);
    }
    EXPECT_EQ(sets, c.set ? Lines{"set example.com " + std::string(c.set) + " " + ip} : Lines{});
  }
}

// A missing record is made once; the listings that do not show it yet
// (three of them here) never make a second: the kept id is set instead,
// and once listed, the record is the host's as any other.
TEST_F(CycleRecordsTest, CreatedOnceWhileThreeListingsLag) {
  provider_.AddRecord("example.com", "other", "A", "198.51.100.1");  // 1
  provider_.LagListings(3);
  Start({Host("home", "电信", "", true)});
  const Lines addresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"};
  for (size_t i = 0; i < addresses.size(); ++i) {
    Pass(addresses[i]);
    if (i == 1) {
      updater_->Forget();
      EXPECT_EQ(updater_->Hosts()[0].created_id, "2")
          << "forgetting what was published dropped the made record's id";
    }
  }
  Pass("192.0.2.5");
  Lines want_lines;
  for (const std::string& ip : addresses) want_lines.push_back(Updated(ip, "home.example.com"));
  want_lines.push_back(Unchanged("192.0.2.5"));
  EXPECT_EQ(sink_.Take(), want_lines);
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 电信 192.0.2.1",
                   "list example.com home A", "set example.com 2 192.0.2.2",  // lagging
                   "list example.com home A", "set example.com 2 192.0.2.3",  // lagging
                   "list example.com home A", "set example.com 2 192.0.2.4",  // lagging
                   "list example.com home A", "set example.com 2 192.0.2.5"}));
  const std::vector<Record> records = provider_.Records("example.com");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Line, "电信");
  EXPECT_EQ(records[1].Value, "192.0.2.5");
  // Listed at last: the id is kept no longer.
  EXPECT_EQ(updater_->Hosts()[0].created_id, "");
}

// A made record that a listing has shown is the host's as any other: when
// its owner deletes it, the next change makes it again, once, and that one
// is kept by its id while the listings lag behind it.
TEST_F(CycleRecordsTest, AListedMadeRecordThatIsDeletedIsMadeAgain) {
  Start({Host("home", "", "", true)});
  Pass("192.0.2.1");
  Pass("192.0.2.2");
  ASSERT_EQ(updater_->Hosts()[0].created_id, "");
  provider_.RemoveRecord("example.com", "1");
  provider_.LagListings(2);
  for (const char* ip : {"192.0.2.3", "192.0.2.4", "192.0.2.4"}) Pass(ip);
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 默认 192.0.2.1",
                   "list example.com home A", "set example.com 1 192.0.2.2",
                   "list example.com home A", "create example.com home A 默认 192.0.2.3",
                   "list example.com home A", "set example.com 2 192.0.2.4"}));  // lagging
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "home.example.com"),
                                 Updated("192.0.2.2", "home.example.com"),
                                 Updated("192.0.2.3", "home.example.com"),
                                 Updated("192.0.2.4", "home.example.com"),
                                 Unchanged("192.0.2.4")}));
  EXPECT_EQ(updater_->Hosts()[0].created_id, "2");
}

// A refused create (the record exists, too many records of the name, a
// line the plan lacks) fails the host with the usual back-off: tried at
// cycles 1, 2, 4 and 8 of nine at one address, never more.
TEST_F(CycleRecordsTest, ARefusedCreateBacksOff) {
  for (int i = 0; i < 9; ++i) {
    provider_.FailNextCreate(FailureKind::kAnswered, "create record error");
  }
  Start({Host("home", "联通", "", true)});
  for (int cycle = 1; cycle <= 9; ++cycle) Pass("192.0.2.1");
  int creates = 0;
  for (const std::string& call : provider_.Calls()) {
    if (call.starts_with("create")) ++creates;
  }
  EXPECT_EQ(creates, 4);
  EXPECT_EQ(provider_.Calls().size(), 8u);  // each with its listing
  const Lines lines = sink_.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Failed("192.0.2.1", "home.example.com")), 4);
  EXPECT_TRUE(provider_.Records("example.com").empty());
  EXPECT_EQ(updater_->Hosts()[0].created_id, "");
}

// The made record's id stays with a host that a re-read keeps, so a
// lagging listing after the re-read makes nothing; a host that the
// re-read changes (another line) is another host, with a record of its own.
TEST_F(CycleRecordsTest, TheKeptIdSurvivesAReRead) {
  provider_.LagListings(5);
  Start({Host("home", "", "", true), Host("nas", "", "", true)});
  Pass("192.0.2.1");
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 默认 192.0.2.1",
                   "create example.com nas A 默认 192.0.2.1"}));
  Config next = config_;
  next.DomainList = {Host("nas", "", "", true), Host("home", "", "", true),
                     Host("www", "", "", true)};
  updater_->Reload(next, Families(), nullptr);
  Pass("192.0.2.2");
  next.DomainList = {Host("nas", "电信", "", true), Host("home", "", "", true)};
  updater_->Reload(next, Families(), nullptr);
  Pass("192.0.2.3");
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 默认 192.0.2.1",
                   "create example.com nas A 默认 192.0.2.1",
                   // kept by both hosts across the first re-read
                   "list example.com nas A", "set example.com 2 192.0.2.2",
                   "set example.com 1 192.0.2.2", "create example.com www A 默认 192.0.2.2",
                   // nas on another line is a new host; home keeps its id
                   "list example.com nas A", "create example.com nas A 电信 192.0.2.3",
                   "set example.com 1 192.0.2.3"}));
  EXPECT_EQ(updater_->Hosts()[0].created_id, "4");
  EXPECT_EQ(updater_->Hosts()[1].created_id, "1");
}

// A made record that is gone (its owner deleted it) before any listing
// showed it: updating it by the kept id fails, with the usual back-off, and
// nothing is made again while the host stays in the file (a listing that
// lags looks the same).
TEST_F(CycleRecordsTest, AKeptIdOfARecordThatIsGoneFailsWithoutACreate) {
  Start({Host("home", "", "", true)});
  Pass("192.0.2.1");
  ASSERT_EQ(updater_->Hosts()[0].created_id, "1");
  provider_.RemoveRecord("example.com", "1");
  for (const char* ip : {"192.0.2.2", "192.0.2.2", "192.0.2.2", "192.0.2.2"}) Pass(ip);
  Lines creates;
  for (const std::string& call : provider_.Calls()) {
    if (call.starts_with("create")) creates.push_back(call);
  }
  EXPECT_EQ(creates, Lines{"create example.com home A 默认 192.0.2.1"});
  const Lines lines = sink_.Take();
  ASSERT_EQ(lines.size(), 4u);  // cycles 2, 3 and 5 try; 4 waits
  EXPECT_EQ(lines[1], Failed("192.0.2.2", "home.example.com"));
  EXPECT_EQ(lines[3], Failed("192.0.2.2", "home.example.com"));
}

// A create refused with a hold: the hold line follows the host's line, and
// the hosts after it fail at once, asking nothing.
TEST_F(CycleRecordsTest, AHoldBegunByACreateEndsThePass) {
  provider_.AddRecord("example.com", "nas", "A", "198.51.100.1");
  provider_.FailNextCreate(FailureKind::kRefused, "-7", std::chrono::minutes(5));
  Start({Host("home", "", "", true), Host("nas")});
  Pass("192.0.2.1");
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "home.example.com"),
                                 kStamp + std::string("DNSPod拒绝请求（代码：-7），暂停请求5分钟\n"),
                                 Failed("192.0.2.1", "nas.example.com")}));
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 默认 192.0.2.1",
                   "set example.com 1 192.0.2.1 (on hold)"}));  // refused without a request
  EXPECT_EQ(provider_.Records("example.com").size(), 1u);
}

// Two hosts on one missing record in one pass: one create, and both keep
// its id for the passes after.
TEST_F(CycleRecordsTest, TwoHostsOnOneMissingRecordMakeItOnce) {
  provider_.LagListings(2);
  Start({Host("home", "", "", true), Host("home", "默认", "", true)});
  Pass("192.0.2.1");
  Pass("192.0.2.2");
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com home A", "create example.com home A 默认 192.0.2.1",
                   "list example.com home A", "set example.com 1 192.0.2.2"}));
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "home.example.com"),
                                 Updated("192.0.2.1", "home.example.com"),
                                 Updated("192.0.2.2", "home.example.com"),
                                 Updated("192.0.2.2", "home.example.com")}));
  EXPECT_EQ(updater_->Hosts()[0].created_id, "1");
  EXPECT_EQ(updater_->Hosts()[1].created_id, "1");
}

// The same through the form API's client on the HTTP fake: Record.Create
// once, then Record.Ddns of the made record while three listings lag; a
// create that DNSPod refuses (the record exists) fails the host.
TEST(CycleRecordsFormApiTest, CreatedOnceWhileThreeListingsLag) {
  setenv("TZ", "UTC0", 1);
  tzset();
  FakeDnspodApi api{kEchoUrl, kApiUrl, kEcho6Url};
  DNSPod client("1,abc", api, kApiUrl);
  Config config{"1,abc", {}};
  config.DomainList = {Host("home", "电信", "", true)};
  api.RefuseCreate("example.com", "nas", "104");
  config.DomainList.push_back(Host("nas", "", "", true));
  api.LagCreates(3);
  RecordingSink sink;
  Logger logger(sink, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1559376309));
  });
  Updater updater(client, config, EchoFamilies(api, kEchoUrl, kEcho6Url), logger);
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
    api.SetEcho(std::string(ip));
    updater.UpdateRecords();
  }
  const Lines requests = api.TakeRequests();
  Lines home;
  for (const std::string& r : requests) {
    if (r.find(" home ") != std::string::npos || r.starts_with("list")) home.push_back(r);
  }
  EXPECT_EQ(home, (Lines{"list example.com", "create example.com home A 电信 192.0.2.1",
                         "list example.com", "ddns example.com home 192.0.2.2 #1000",
                         "list example.com", "ddns example.com home 192.0.2.3 #1000",
                         "list example.com", "ddns example.com home 192.0.2.4 #1000",
                         "list example.com", "ddns example.com home 192.0.2.5 #1000"}));
  EXPECT_EQ(api.Value("example.com", "home"), "192.0.2.5");
  // nas: refused at each new address (tried anew at each), made never.
  EXPECT_EQ(std::count(requests.begin(), requests.end(),
                       "create example.com nas A 默认 192.0.2.1"),
            1);
  EXPECT_EQ(api.Value("example.com", "nas"), "");
  const Lines lines = sink.Take();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], Updated("192.0.2.1", "home.example.com"));
  EXPECT_EQ(lines[1], Failed("192.0.2.1", "nas.example.com"));
  EXPECT_EQ(lines[8], Updated("192.0.2.5", "home.example.com"));
}

}  // namespace
}  // namespace vexal
