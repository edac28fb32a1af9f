#include "vexal/cycle.h"

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/provider/legacy.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/watcher.h"

namespace vexal {
namespace {

using Lines = std::vector<std::string>;
using testing_support::FakeDnspodApi;
using testing_support::RecordingSink;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApiUrl[] = "https://api.test";

// The log formats, spelled out byte by byte: "：" is U+FF1A, "，" U+FF0C.
constexpr char kStamp[] = "2019/06/01 08:05:09 ";
constexpr char kPublicIp[] = "\xE5\x85\xAC\xE7\xBD\x91IP\xEF\xBC\x9A";
constexpr char kNoChange[] =
    "\xEF\xBC\x8C\xE6\xB2\xA1\xE6\x9C\x89\xE5\x8F\x98\xE5\x8C\x96\n";
constexpr char kRecord[] =
    "\xEF\xBC\x8C\xE5\x9F\x9F\xE5\x90\x8D\xE8\xAE\xB0\xE5\xBD\x95\xEF\xBC\x9A";
constexpr char kSucceeded[] =
    "\xEF\xBC\x8C\xE5\x88\xB7\xE6\x96\xB0\xE6\x88\x90\xE5\x8A\x9F\n";
constexpr char kFailed[] =
    "\xEF\xBC\x8C\xE5\x88\xB7\xE6\x96\xB0\xE5\xA4\xB1\xE8\xB4\xA5\n";

std::string Unchanged(const std::string& ip) {
  return kStamp + (kPublicIp + ip) + kNoChange;
}
std::string Updated(const std::string& ip, const std::string& host) {
  return kStamp + (kPublicIp + ip) + kRecord + host + kSucceeded;
}
std::string Failed(const std::string& ip, const std::string& host) {
  return kStamp + (kPublicIp + ip) + kRecord + host + kFailed;
}

class CycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // Every record starts at an old address.
  CycleTest() {
    for (const auto& h : config_.DomainList) {
      provider_.SetRecord(h.Domain, h.Prefix, "198.51.100.7");
    }
    provider_.SetEcho(std::string("192.0.2.1\n"));
  }

  // The logger writes every line whole, with one call to the sink.
  void TearDown() override {
    EXPECT_EQ(sink_.not_whole_lines(), Lines{}) << "writes that were not one line";
  }

  void Cycle() { updater_.UpdateRecords(); }

  // Two zones, three hosts.
  const Config config_{"13490,6b5976c68aba5b14a0558b77c17c3932",
                       {{"example.com", "www"},
                        {"example.net", "home"},
                        {"example.com", "*.dev"}}};
  FakeDnspodApi provider_{kEchoUrl, kApiUrl, kEcho6Url};
  RecordingSink sink_;
  Logger logger_{sink_, [] {
                   // 2019-06-01 08:05:09 UTC
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376309));
                 }};
  DNSPod client_{config_.Account.LoginToken, provider_, kApiUrl};
  Updater updater_{client_, config_, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_};
};

TEST_F(CycleTest, FirstCycleUpdatesEveryHostThenUnchanged) {
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "home.example.net"),
                                 Updated("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com",
                   "ddns example.com www 192.0.2.1", "list example.net",
                   "ddns example.net home 192.0.2.1",
                   // The listing of example.com serves its second host too.
                   "ddns example.com *.dev 192.0.2.1"}));
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));

  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1")}));
  EXPECT_EQ(provider_.TakeRequests(), (Lines{"echo"}));  // no DNSPod exchange
}

TEST_F(CycleTest, WorkedExampleLine) {
  Cycle();
  sink_.Take();
  Cycle();
  const Lines lines = sink_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2019/06/01 08:05:09 公网IP：192.0.2.1，没有变化\n");
}

TEST_F(CycleTest, RecordAlreadyRightCountsAsSuccess) {
  provider_.SetRecord("example.net", "home", "192.0.2.1");
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "home.example.net"),
                                 Updated("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com",
                   "ddns example.com www 192.0.2.1", "list example.net",
                   "ddns example.com *.dev 192.0.2.1"}));
}

TEST_F(CycleTest, FailedLookupIsSilent) {
  const std::pair<const char*, Result<std::string>> cases[] = {
      {"transport error", Fail("timed out")},
      {"not an address", std::string("<html>busy</html>")},
      {"empty body", std::string("")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    provider_.SetEcho(reply);
    Cycle();
    EXPECT_EQ(sink_.Take(), Lines{});
    EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"});
    EXPECT_EQ(updater_.Published(), (Lines{"", "", ""}));
  }
  // After the silent cycles, the first good lookup handles every host.
  provider_.SetEcho(std::string("192.0.2.1"));
  Cycle();
  EXPECT_EQ(sink_.Take().size(), 3u);
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));

  // A failed lookup leaves what was published as it was.
  provider_.SetEcho(Fail("timed out"));
  Cycle();
  EXPECT_EQ(sink_.Take(), Lines{});
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));
}

TEST_F(CycleTest, OnlyFailedHostsAreRetriedWithTheSameAddress) {
  provider_.RefuseUpdate("example.com", "www");
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "home.example.net"),
                                 Updated("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(updater_.Published(), (Lines{"", "192.0.2.1", "192.0.2.1"}));
  provider_.TakeRequests();

  // Same address: only the failed host is tried again, and no unchanged
  // line while it stays wrong.
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "www.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com", "ddns example.com www 192.0.2.1"}));

  // Two answered failures in a row: the third cycle passes over the host
  // without a line, the fourth tries it.
  provider_.RefuseUpdate("example.com", "www", false);
  Cycle();
  EXPECT_EQ(sink_.Take(), Lines{});
  EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"});
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com")}));
  EXPECT_EQ(provider_.Value("example.com", "www"), "192.0.2.1");

  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1")}));
}

TEST_F(CycleTest, AllHostsFailThenAllTriedAgain) {
  provider_.BreakDomain("example.com");
  provider_.BreakDomain("example.net");
  const Lines all_failed = {Failed("192.0.2.1", "www.example.com"),
                            Failed("192.0.2.1", "home.example.net"),
                            Failed("192.0.2.1", "*.dev.example.com")};
  Cycle();
  EXPECT_EQ(sink_.Take(), all_failed);
  EXPECT_EQ(updater_.Published(), (Lines{"", "", ""}));
  Cycle();
  EXPECT_EQ(sink_.Take(), all_failed);
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com", "list example.net", "echo",
                   "list example.com", "list example.net"}));
}

TEST_F(CycleTest, AddressChangeHandlesEveryHostAgain) {
  provider_.RefuseUpdate("example.net", "home");
  Cycle();
  sink_.Take();
  provider_.RefuseUpdate("example.net", "home", false);
  provider_.SetEcho(std::string("2001:db8::1:0:0:1\r\n"));
  Cycle();
  EXPECT_EQ(sink_.Take(),
            (Lines{Updated("2001:db8::1:0:0:1", "www.example.com"),
                   Updated("2001:db8::1:0:0:1", "home.example.net"),
                   Updated("2001:db8::1:0:0:1", "*.dev.example.com")}));
  for (const auto& h : config_.DomainList) {
    EXPECT_EQ(provider_.Value(h.Domain, h.Prefix), "2001:db8::1:0:0:1")
        << h.Prefix << "." << h.Domain;
  }

  // And back: a host that holds the address counts as brought to it only
  // after its own success.
  provider_.SetEcho(std::string("192.0.2.1"));
  provider_.RefuseUpdate("example.com", "*.dev");
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "home.example.net"),
                                 Failed("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(updater_.Published(),
            (Lines{"192.0.2.1", "192.0.2.1", "2001:db8::1:0:0:1"}));
}

TEST_F(CycleTest, HostIsPrefixDotDomainExactly) {
  Config config{config_.Account.LoginToken, {{"Example.ORG", "a.B"}}};
  provider_.SetRecord("Example.ORG", "a.B", "198.51.100.7");
  Updater updater(client_, config, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_);
  provider_.RefuseUpdate("Example.ORG", "a.B");
  updater.UpdateRecords();
  provider_.RefuseUpdate("Example.ORG", "a.B", false);
  updater.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "a.B.Example.ORG"),
                                 Updated("192.0.2.1", "a.B.Example.ORG")}));
}

// A and AAAA hosts in one configuration. The first configured host is an
// AAAA host, and the AAAA hosts come in the opposite order of their zones'
// names: lines follow the configuration within each family's part.
class FamiliesTest : public ::testing::Test {
 protected:
  static constexpr RecordType A = RecordType::kA;
  static constexpr RecordType AAAA = RecordType::kAAAA;
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // Every record starts at an old address of its family.
  FamiliesTest() {
    for (const auto& h : config_.DomainList) {
      if (h.Type == A) {
        provider_.SetRecord(h.Domain, h.Prefix, "198.51.100.7", "A");
      } else {
        provider_.SetRecord(h.Domain, h.Prefix, "2001:db8::1", "AAAA");
      }
    }
    provider_.SetEcho(std::string("192.0.2.1\n"));
    provider_.SetEcho6(std::string("2001:DB8:0:0:0:0:0:7\n"));
  }

  void TearDown() override {
    EXPECT_EQ(sink_.not_whole_lines(), Lines{}) << "writes that were not one line";
  }

  void Cycle() { updater_.UpdateRecords(); }

  // The lines and requests of a first cycle in which every host succeeds,
  // with the IPv4 address `v4` and the IPv6 address `v6`.
  static Lines AllUpdated(const std::string& v4, const std::string& v6) {
    return {Updated(v4, "www.example.com"), Updated(v4, "home.example.net"),
            Updated(v6, "home.example.net"), Updated(v6, "www.example.com")};
  }
  static Lines APart(const std::string& v4) {
    return {"echo", "list example.com", "ddns example.com www " + v4,
            "list example.net", "ddns example.net home " + v4};
  }
  static Lines AaaaPart(const std::string& v6) {
    return {"echo6", "list example.net", "modify example.net home " + v6,
            "list example.com", "modify example.com www " + v6};
  }
  static Lines Join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  const Config config_{"13490,6b5976c68aba5b14a0558b77c17c3932",
                       {{"example.net", "home", AAAA},
                        {"example.com", "www", A},
                        {"example.com", "www", AAAA},
                        {"example.net", "home", A}}};
  FakeDnspodApi provider_{kEchoUrl, kApiUrl, kEcho6Url};
  RecordingSink sink_;
  Logger logger_{sink_, [] {
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376309));
                 }};
  DNSPod client_{config_.Account.LoginToken, provider_, kApiUrl};
  Updater updater_{client_, config_, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_};
};

TEST_F(FamiliesTest, EachFamilyBroughtToItsAddressThenUnchanged) {
  Cycle();
  EXPECT_EQ(sink_.Take(), AllUpdated("192.0.2.1", "2001:db8::7"));
  EXPECT_EQ(provider_.TakeRequests(),
            Join(APart("192.0.2.1"), AaaaPart("2001:db8::7")));
  EXPECT_EQ(updater_.Published(),
            (Lines{"2001:db8::7", "192.0.2.1", "2001:db8::7", "192.0.2.1"}));
  for (const auto& h : config_.DomainList) {
    SCOPED_TRACE(h.Prefix + "." + h.Domain + " " + RecordTypeName(h.Type));
    EXPECT_EQ(provider_.Value(h.Domain, h.Prefix, RecordTypeName(h.Type)),
              h.Type == A ? "192.0.2.1" : "2001:db8::7");
  }

  Cycle();
  EXPECT_EQ(sink_.Take(),
            (Lines{Unchanged("192.0.2.1"), Unchanged("2001:db8::7")}));
  EXPECT_EQ(provider_.TakeRequests(), (Lines{"echo", "echo6"}));
}

// A lookup that fails ends its own family's part without a line; the other
// family's part runs as usual, and the failed family catches up in the
// next cycle that gets its address.
TEST_F(FamiliesTest, FailedLookupEndsOnlyItsFamilysPart) {
  struct Case {
    std::string name;
    bool v6_fails;  // else the IPv4 lookup fails
    Result<std::string> reply;
  };
  const Case cases[] = {
      {"IPv6 transport error", true, Fail("Couldn't connect to server")},
      {"IPv6 echo gives an IPv4 address", true, std::string("192.0.2.1")},
      {"IPv6 echo gives an IPv4-mapped address", true,
       std::string("::ffff:192.0.2.1\n")},
      {"IPv6 echo gives nothing", true, std::string("")},
      {"IPv6 echo gives two addresses", true,
       std::string("2001:db8::7 2001:db8::8")},
      {"IPv4 transport error", false, Fail("timed out")},
      {"IPv4 echo gives no address", false, std::string("<html>busy</html>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspodApi provider{kEchoUrl, kApiUrl, kEcho6Url};
    for (const auto& h : config_.DomainList) {
      provider.SetRecord(h.Domain, h.Prefix, h.Type == A ? "198.51.100.7" : "2001:db8::1",
                         RecordTypeName(h.Type));
    }
    provider.SetEcho(std::string("192.0.2.1"));
    provider.SetEcho6(std::string("2001:db8::7"));
    if (c.v6_fails) {
      provider.SetEcho6(c.reply);
    } else {
      provider.SetEcho(c.reply);
    }
    DNSPod client(config_.Account.LoginToken, provider, kApiUrl);
    Updater updater(client, config_, EchoFamilies(provider, kEchoUrl, kEcho6Url), logger_);

    updater.UpdateRecords();
    const Lines all = AllUpdated("192.0.2.1", "2001:db8::7");
    if (c.v6_fails) {
      EXPECT_EQ(sink_.Take(), (Lines{all[0], all[1]}));
      EXPECT_EQ(provider.TakeRequests(), Join(APart("192.0.2.1"), {"echo6"}));
      EXPECT_EQ(updater.Published(), (Lines{"", "192.0.2.1", "", "192.0.2.1"}));
      EXPECT_EQ(provider.Value("example.com", "www", "AAAA"), "2001:db8::1");
    } else {
      EXPECT_EQ(sink_.Take(), (Lines{all[2], all[3]}));
      EXPECT_EQ(provider.TakeRequests(), Join({"echo"}, AaaaPart("2001:db8::7")));
      EXPECT_EQ(updater.Published(), (Lines{"2001:db8::7", "", "2001:db8::7", ""}));
      EXPECT_EQ(provider.Value("example.com", "www", "A"), "198.51.100.7");
    }

    // The lookup answers again: the family that missed its part catches up,
    // the other reports no change.
    provider.SetEcho(std::string("192.0.2.1"));
    provider.SetEcho6(std::string("2001:db8::7"));
    updater.UpdateRecords();
    if (c.v6_fails) {
      EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), all[2], all[3]}));
    } else {
      EXPECT_EQ(sink_.Take(), (Lines{all[0], all[1], Unchanged("2001:db8::7")}));
    }
    EXPECT_EQ(updater.Published(),
              (Lines{"2001:db8::7", "192.0.2.1", "2001:db8::7", "192.0.2.1"}));
  }
}

TEST_F(FamiliesTest, OneFamilyChangesWhileTheOtherIsUnchanged) {
  Cycle();
  sink_.Take();
  provider_.TakeRequests();

  provider_.SetEcho6(std::string("2001:db8::8"));
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"),
                                 Updated("2001:db8::8", "home.example.net"),
                                 Updated("2001:db8::8", "www.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(), Join({"echo"}, AaaaPart("2001:db8::8")));

  provider_.SetEcho(std::string("192.0.2.2"));
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.2", "www.example.com"),
                                 Updated("192.0.2.2", "home.example.net"),
                                 Unchanged("2001:db8::8")}));
  EXPECT_EQ(provider_.TakeRequests(), Join(APart("192.0.2.2"), {"echo6"}));
  EXPECT_EQ(updater_.Published(),
            (Lines{"2001:db8::8", "192.0.2.2", "2001:db8::8", "192.0.2.2"}));
}

// A failed host is tried again alone; its namesake of the other family,
// already at its address, is left alone.
TEST_F(FamiliesTest, FailedHostIsRetriedWithinItsFamily) {
  provider_.RefuseUpdate("example.com", "www", true, "AAAA");
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "home.example.net"),
                                 Updated("2001:db8::7", "home.example.net"),
                                 Failed("2001:db8::7", "www.example.com")}));
  EXPECT_EQ(updater_.Published(), (Lines{"2001:db8::7", "192.0.2.1", "", "192.0.2.1"}));
  provider_.TakeRequests();

  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"),
                                 Failed("2001:db8::7", "www.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "echo6", "list example.com",
                   "modify example.com www 2001:db8::7"}));

  // Two answered failures in a row: the third cycle passes over the host
  // without a line, the fourth tries it.
  provider_.RefuseUpdate("example.com", "www", false, "AAAA");
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1")}));
  EXPECT_EQ(provider_.TakeRequests(), (Lines{"echo", "echo6"}));
  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"),
                                 Updated("2001:db8::7", "www.example.com")}));
  EXPECT_EQ(provider_.Value("example.com", "www", "AAAA"), "2001:db8::7");
  EXPECT_EQ(provider_.Value("example.com", "www", "A"), "192.0.2.1");
}

// An update changes a record's value alone: a record its owner disabled
// stays disabled and a weight stays, for AAAA records (rewritten whole by
// Record.Modify) as for A records, through every change of address.
TEST_F(FamiliesTest, UpdatesKeepTheRecordsStateAndWeight) {
  struct Case {
    const char* domain;
    const char* name;
    const char* type;
    bool enabled;
    const char* weight;
  };
  const Case cases[] = {
      {"example.net", "home", "AAAA", true, ""},
      {"example.com", "www", "AAAA", false, "5"},
      {"example.com", "www", "A", false, ""},
      {"example.net", "home", "A", true, "20"},
  };
  for (const Case& c : cases) {
    provider_.SetRecordState(c.domain, c.name, c.enabled, c.weight, c.type);
  }
  for (const char* v6 : {"2001:db8::7", "2001:db8::8"}) {
    provider_.SetEcho6(std::string(v6));
    Cycle();
    EXPECT_EQ(provider_.Value("example.com", "www", "AAAA"), v6);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + c.name + "." + c.domain + " after " + v6);
      EXPECT_EQ(provider_.Enabled(c.domain, c.name, c.type), c.enabled);
      EXPECT_EQ(provider_.Weight(c.domain, c.name, c.type), c.weight);
    }
  }
  EXPECT_EQ(sink_.Take(), Join(AllUpdated("192.0.2.1", "2001:db8::7"),
                               {Unchanged("192.0.2.1"), Updated("2001:db8::8", "home.example.net"),
                                Updated("2001:db8::8", "www.example.com")}));
}

// Only the families in use are looked up: no IPv6 lookup without an AAAA
// host, no IPv4 lookup without an A host.
TEST_F(FamiliesTest, OnlyFamiliesInUseAreLookedUp) {
  struct Case {
    std::string name;
    std::vector<DomainConfig> hosts;
    Lines lines;
    Lines requests;
  };
  const Case cases[] = {
      {"A hosts only",
       {{"example.com", "www", A}, {"example.net", "home", A}},
       {Updated("192.0.2.1", "www.example.com"),
        Updated("192.0.2.1", "home.example.net"), Unchanged("192.0.2.1")},
       Join(APart("192.0.2.1"), {"echo"})},
      {"AAAA hosts only",
       {{"example.net", "home", AAAA}, {"example.com", "www", AAAA}},
       {Updated("2001:db8::7", "home.example.net"),
        Updated("2001:db8::7", "www.example.com"), Unchanged("2001:db8::7")},
       Join(AaaaPart("2001:db8::7"), {"echo6"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspodApi provider{kEchoUrl, kApiUrl, kEcho6Url};
    for (const auto& h : config_.DomainList) {
      provider.SetRecord(h.Domain, h.Prefix, h.Type == A ? "198.51.100.7" : "2001:db8::1",
                         RecordTypeName(h.Type));
    }
    provider.SetEcho(std::string("192.0.2.1"));
    provider.SetEcho6(std::string("2001:db8::7"));
    const Config config{config_.Account.LoginToken, c.hosts};
    DNSPod client(config.Account.LoginToken, provider, kApiUrl);
    Updater updater(client, config, EchoFamilies(provider, kEchoUrl, kEcho6Url), logger_);
    updater.UpdateRecords();
    updater.UpdateRecords();
    EXPECT_EQ(sink_.Take(), c.lines);
    EXPECT_EQ(provider.TakeRequests(), c.requests);
  }
}

// Cycles that overlap: every lookup is answered only once all of them have
// asked, so all cycles run their host loops at the same time.
TEST_F(CycleTest, OverlappingCyclesKeepLinesWholeAndStateConsistent) {
  constexpr int kCycles = 6;
  std::barrier together(kCycles);
  provider_.OnEcho([&] { together.arrive_and_wait(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kCycles; ++i) threads.emplace_back([this] { Cycle(); });
  for (auto& t : threads) t.join();
  provider_.OnEcho(nullptr);

  const std::set<std::string> allowed = {
      Unchanged("192.0.2.1"), Updated("192.0.2.1", "www.example.com"),
      Updated("192.0.2.1", "home.example.net"),
      Updated("192.0.2.1", "*.dev.example.com")};
  std::map<std::string, int> seen;
  for (const std::string& line : sink_.Take()) {
    EXPECT_TRUE(allowed.contains(line)) << line;
    ++seen[line];
  }
  // Each host was updated by at least one cycle (those that copied the
  // state after all stores may just log the unchanged line).
  EXPECT_GE(seen[Updated("192.0.2.1", "www.example.com")], 1);
  EXPECT_GE(seen[Updated("192.0.2.1", "home.example.net")], 1);
  EXPECT_GE(seen[Updated("192.0.2.1", "*.dev.example.com")], 1);
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));

  Cycle();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1")}));
}

// An AAAA host with a host ID follows the family's prefix with its own
// identifier; its line shows that value, and the unchanged check compares
// each host with its own value.
TEST_F(CycleTest, HostIdFollowsThePrefix) {
  Config config{config_.Account.LoginToken,
                {{"example.com", "nas", RecordType::kAAAA, ParseIp("::1234")},
                 {"example.com", "router", RecordType::kAAAA, std::nullopt}}};
  provider_.SetRecord("example.com", "nas", "2001:db8:1:2::1234", "AAAA");
  provider_.SetRecord("example.com", "router", "2001:db8::1", "AAAA");
  Updater updater(client_, config, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_);

  struct Step {
    const char* echo6;
    Lines lines;
  };
  const Step steps[] = {
      {"2001:db8:1:2:aaaa::99",
       {Updated("2001:db8:1:2::1234", "nas.example.com"),
        Updated("2001:db8:1:2:aaaa::99", "router.example.com")}},
      {"2001:db8:1:2:aaaa::99", {Unchanged("2001:db8:1:2:aaaa::99")}},
      {"2001:db8:7:8:aaaa::99",
       {Updated("2001:db8:7:8::1234", "nas.example.com"),
        Updated("2001:db8:7:8:aaaa::99", "router.example.com")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.echo6);
    provider_.SetEcho6(std::string(step.echo6));
    updater.UpdateRecords();
    EXPECT_EQ(sink_.Take(), step.lines);
  }
  EXPECT_EQ(provider_.Value("example.com", "nas", "AAAA"), "2001:db8:7:8::1234");
  EXPECT_EQ(provider_.Value("example.com", "router", "AAAA"), "2001:db8:7:8:aaaa::99");
}

// A pass started by an address event writes nothing when nothing changed,
// and does not count as a cycle: a host waiting out its back-off is not
// tried sooner for it. A new address is tried at once, as in any cycle.
TEST_F(CycleTest, EventPassesKeepTheBackoff) {
  Config config{config_.Account.LoginToken, {{"example.com", "www"}}};
  Updater updater(client_, config, EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_);
  provider_.RefuseUpdate("example.com", "www");
  updater.UpdateRecords();  // cycle 1 fails: next try at cycle 2
  updater.UpdateRecords();  // cycle 2 fails: next try at cycle 4
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "www.example.com"),
                                 Failed("192.0.2.1", "www.example.com")}));
  provider_.TakeRequests();
  for (int k = 0; k < 5; ++k) updater.Update(kAllFamilies, Trigger::kEvent);
  EXPECT_EQ(sink_.Take(), Lines{});
  EXPECT_EQ(provider_.TakeRequests(), Lines(5, "echo"));

  updater.UpdateRecords();  // cycle 3: still waiting
  EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"});
  provider_.SetEcho(std::string("192.0.2.2"));
  provider_.RefuseUpdate("example.com", "www", false);
  updater.Update(FamilyBit(RecordType::kA), Trigger::kEvent);
  EXPECT_EQ(sink_.Take(), Lines{Updated("192.0.2.2", "www.example.com")});
  updater.Update(FamilyBit(RecordType::kA), Trigger::kEvent);
  updater.Update(FamilyBit(RecordType::kAAAA), Trigger::kEvent);  // no AAAA host: no look-up
  EXPECT_EQ(sink_.Take(), Lines{});
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com", "ddns example.com www 192.0.2.2", "echo"}));
}

}  // namespace
}  // namespace vexal

namespace vexal {
namespace {

using testing_support::ScriptedProvider;

// The updater on the Provider seam alone, with listings per host and type
// (as the API 3.0 client's): a host is listed on its own, a failure is its
// own, and a hold ends the pass for the hosts after it.
class CycleOnProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  CycleOnProviderTest() {
    provider_.AddRecord("example.com", "www", "A", "198.51.100.7");    // id 1
    provider_.AddRecord("example.com", "mail", "A", "198.51.100.7");   // id 2
    provider_.AddRecord("example.com", "*.dev", "A", "198.51.100.7");  // id 3
    echo_.SetEcho(std::string("192.0.2.1\n"));
  }

  const Config config_{"unused,by-the-double",
                       {{"example.com", "www"}, {"example.com", "mail"},
                        {"example.com", "*.dev"}}};
  ScriptedProvider provider_{/*per_host=*/true};
  FakeDnspodApi echo_{kEchoUrl, kApiUrl, kEcho6Url};  // its echo services only
  RecordingSink sink_;
  Logger logger_{sink_, [] {
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376309));
                 }};
  Updater updater_{provider_, config_, EchoFamilies(echo_, kEchoUrl, kEcho6Url), logger_};
};

TEST_F(CycleOnProviderTest, EachHostListedOnItsOwn) {
  provider_.FailNext(false, FailureKind::kAnswered, "not now");  // www's listing
  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Failed("192.0.2.1", "www.example.com"),
                                 Updated("192.0.2.1", "mail.example.com"),
                                 Updated("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com www A", "list example.com mail A",
                   "set example.com 2 192.0.2.1", "list example.com *.dev A",
                   "set example.com 3 192.0.2.1"}));
  EXPECT_EQ(provider_.ValueOf("1"), "198.51.100.7");
  EXPECT_EQ(provider_.ValueOf("2"), "192.0.2.1");
  EXPECT_EQ(echo_.TakeRequests(), (Lines{"echo"}));  // nothing else went to the API
}

TEST_F(CycleOnProviderTest, AHoldEndsThePass) {
  provider_.FailNext(true, FailureKind::kRefused, "AuthFailure", std::chrono::minutes(5));
  updater_.UpdateRecords();
  // The hosts after the hold fail at once, asking nothing.
  EXPECT_EQ(sink_.Take(),
            (Lines{Failed("192.0.2.1", "www.example.com"),
                   kStamp + std::string("DNSPod拒绝请求（代码：AuthFailure），暂停请求5分钟\n"),
                   Failed("192.0.2.1", "mail.example.com"),
                   Failed("192.0.2.1", "*.dev.example.com")}));
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com www A", "set example.com 1 192.0.2.1",
                   "list example.com mail A (on hold)", "list example.com *.dev A (on hold)"}));
}

}  // namespace
}  // namespace vexal

namespace vexal {
namespace {

using testing_support::FakeClock;
using testing_support::FakeRtnetlink;
using testing_support::ScriptedProvider;

// Hosts with sources of their own, in groups: www on the family's echo
// service; ct and ct2 on the interface ct; cu on the interface cu; nas, an
// AAAA host, on br-lan's prefix with its host ID; v6 on the IPv6 echo.
constexpr char kGroupsIni[] =
    "[common]\nid = 1\ntoken = t\n"
    "[domain<www>]\ndomain = example.com\nprefix = www\n"
    "[domain<ct>]\ndomain = example.com\nprefix = ct\nipv4 = interface:ct\n"
    "[domain<cu>]\ndomain = example.com\nprefix = cu\nipv4 = interface:cu\n"
    "[domain<ct2>]\ndomain = example.com\nprefix = ct2\nipv4 = interface:ct\n"
    "[domain<nas>]\ndomain = example.com\nprefix = nas\ntype = AAAA\n"
    "ipv6 = interface:br-lan\nhost_id = ::5\n"
    "[domain<v6>]\ndomain = example.com\nprefix = v6\ntype = AAAA\n";

class GroupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  GroupsTest() {
    for (const char* name : {"www", "ct", "cu", "ct2"}) {
      provider_.AddRecord("example.com", name, "A", "198.51.100.7");  // ids 1 to 4
    }
    provider_.AddRecord("example.com", "nas", "AAAA", "2001:db8:ffff::5");  // id 5
    provider_.AddRecord("example.com", "v6", "AAAA", "2001:db8:ffff::1");   // id 6
    echo_.SetEcho(std::string("192.0.2.1\n"));
    echo_.SetEcho6(std::string("2001:db8:e::1\n"));
    nl_.SetLink("ct", 3);
    nl_.SetLink("cu", 4);
    nl_.SetLink("br-lan", 5);
    SetCt("203.0.113.3");
    SetCu("203.0.113.4");
    nl_.SetAddresses("br-lan", {{.address = "2001:db8:1:2::77"}});
  }

  void SetCt(const std::string& ip) { nl_.SetAddresses("ct", {{.address = ip, .local = ip}}); }
  void SetCu(const std::string& ip) { nl_.SetAddresses("cu", {{.address = ip, .local = ip}}); }

  std::vector<Family> Families(const Config& config) {
    return MakeFamilies(config, kEchoUrl, kEcho6Url, echo_, nl_, logger_);
  }

  // The interfaces whose addresses were read since the last call, by
  // index, in order.
  Lines AddressReads() {
    Lines out;
    for (const std::string& q : nl_.TakeQueries()) {
      if (q.starts_with("addresses")) out.push_back(q);
    }
    return out;
  }

  const Config config_ = ConfigFromText(kGroupsIni).value();
  ScriptedProvider provider_;  // lists whole zones
  FakeDnspodApi echo_{kEchoUrl, kApiUrl, kEcho6Url};  // its echo services only
  FakeRtnetlink nl_;
  RecordingSink sink_;
  Logger logger_{sink_, [] {
                   return std::chrono::system_clock::time_point(
                       std::chrono::seconds(1559376309));
                 }};
  Updater updater_{provider_, config_, Families(config_), logger_};
};

// Each group is looked up once per pass, whatever its number of hosts; each
// has its own address and its own unchanged line, and a change of one
// uplink touches only its hosts. The zone is listed once per family.
TEST_F(GroupsTest, EachGroupLookedUpOnceWithItsOwnAddressAndLine) {
  ASSERT_TRUE(config_.Notices.empty());
  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("192.0.2.1", "www.example.com"),
                                 Updated("203.0.113.3", "ct.example.com"),
                                 Updated("203.0.113.3", "ct2.example.com"),
                                 Updated("203.0.113.4", "cu.example.com"),
                                 Updated("2001:db8:e::1", "v6.example.com"),
                                 Updated("2001:db8:1:2::5", "nas.example.com")}));
  EXPECT_EQ(echo_.TakeRequests(), (Lines{"echo", "echo6"}));
  EXPECT_EQ(AddressReads(), (Lines{"addresses ipv4 3", "addresses ipv4 4", "addresses ipv6 5"}));
  EXPECT_EQ(provider_.Calls(),
            (Lines{"list example.com www A", "set example.com 1 192.0.2.1",
                   "set example.com 2 203.0.113.3", "set example.com 4 203.0.113.3",
                   "set example.com 3 203.0.113.4", "list example.com v6 AAAA",
                   "set example.com 6 2001:db8:e::1", "set example.com 5 2001:db8:1:2::5"}));
  ServiceStatus status = updater_.Status();
  EXPECT_EQ(status.ipv4, "192.0.2.1");  // the family's own group
  EXPECT_EQ(status.ipv6, "2001:db8:e::1");
  EXPECT_EQ(status.published, 6u);

  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), Unchanged("203.0.113.3"),
                                 Unchanged("203.0.113.4"), Unchanged("2001:db8:e::1"),
                                 Unchanged("2001:db8:1:2::77")}));
  EXPECT_EQ(AddressReads().size(), 3u);
  EXPECT_EQ(provider_.Calls().size(), 8u);  // nothing more asked

  SetCu("203.0.113.40");
  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), Unchanged("203.0.113.3"),
                                 Updated("203.0.113.40", "cu.example.com"),
                                 Unchanged("2001:db8:e::1"), Unchanged("2001:db8:1:2::77")}));
  const Lines calls = provider_.Calls();
  EXPECT_EQ(Lines(calls.begin() + 8, calls.end()),
            (Lines{"list example.com cu A", "set example.com 3 203.0.113.40"}));
  EXPECT_EQ(provider_.ValueOf("2"), "203.0.113.3");
  EXPECT_EQ(provider_.ValueOf("3"), "203.0.113.40");
  EXPECT_EQ(updater_.Status().published, 6u);
}

// A group's failures back off on its own cycles; the other groups go on.
TEST_F(GroupsTest, AGroupsFailedLookupLeavesTheOthers) {
  nl_.SetAddresses("ct", {});
  updater_.UpdateRecords();
  Lines lines = sink_.Take();
  EXPECT_EQ(std::ranges::count(lines, std::string(kStamp) + "接口ct没有可用的IPv4地址\n"), 1);
  std::erase_if(lines, [](const std::string& l) { return l.find("接口") != std::string::npos; });
  EXPECT_EQ(lines, (Lines{Updated("192.0.2.1", "www.example.com"),
                          Updated("203.0.113.4", "cu.example.com"),
                          Updated("2001:db8:e::1", "v6.example.com"),
                          Updated("2001:db8:1:2::5", "nas.example.com")}));
  EXPECT_EQ(provider_.ValueOf("2"), "198.51.100.7");
  SetCt("203.0.113.3");
  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), Updated("203.0.113.3", "ct.example.com"),
                                 Updated("203.0.113.3", "ct2.example.com"),
                                 Unchanged("203.0.113.4"), Unchanged("2001:db8:e::1"),
                                 Unchanged("2001:db8:1:2::77")}));
}

// An address event on an interface passes only the groups that read it:
// the watcher kicks their bits, and the pass looks up nothing else.
TEST_F(GroupsTest, AnEventPassesOnlyItsGroups) {
  updater_.UpdateRecords();
  sink_.Take();
  AddressReads();
  echo_.TakeRequests();
  const auto watched = updater_.WatchedInterfaces();
  ASSERT_EQ(watched, (std::vector<std::pair<std::string, FamilySet>>{
                         {"ct", GroupBit(RecordType::kA, 1)},
                         {"cu", GroupBit(RecordType::kA, 2)},
                         {"br-lan", GroupBit(RecordType::kAAAA, 1)}}));

  SetCt("203.0.113.30");
  SetCu("203.0.113.40");
  FakeClock clock;
  std::vector<FamilySet> kicked;
  AddressWatcher watcher(nl_, clock, [this] { return updater_.WatchedInterfaces(); },
                         [&](FamilySet set) { kicked.push_back(set); });
  nl_.PushAddressEvent(/*ipv6=*/false, 3);
  ASSERT_TRUE(watcher.Step().has_value());
  ASSERT_EQ(kicked, (std::vector<FamilySet>{GroupBit(RecordType::kA, 1)}));
  nl_.TakeQueries();
  updater_.Update(kicked[0], Trigger::kEvent);
  EXPECT_EQ(sink_.Take(), (Lines{Updated("203.0.113.30", "ct.example.com"),
                                 Updated("203.0.113.30", "ct2.example.com")}));
  EXPECT_EQ(AddressReads(), (Lines{"addresses ipv4 3"}));
  EXPECT_EQ(echo_.TakeRequests(), Lines{});
  EXPECT_EQ(provider_.ValueOf("3"), "203.0.113.4");  // cu waits for its own event

  // br-lan's IPv4 event touches no group: its group is of the AAAA family.
  nl_.PushAddressEvent(/*ipv6=*/false, 5);
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicked.size(), 1u);
}

// More groups than bits: the groups from the last bit on share it, so that
// an event on any of them passes them all, and none is left out.
TEST_F(GroupsTest, GroupsBeyondTheBitsShareTheLast) {
  std::string ini = "[common]\nid = 1\ntoken = t\n";
  const size_t n = kGroupBits + 2;
  for (size_t k = 0; k < n; ++k) {
    const std::string name = "if" + std::to_string(k);
    ini += "[domain<" + name + ">]\ndomain = example.net\nprefix = " + name +
           "\nipv4 = interface:" + name + "\n";
    provider_.AddRecord("example.net", name, "A", "198.51.100.7");
    nl_.SetLink(name, static_cast<uint32_t>(10 + k));
    nl_.SetAddresses(name, {{.local = "203.0.113." + std::to_string(100 + k)}});
  }
  const Config config = ConfigFromText(ini).value();
  Updater updater(provider_, config, Families(config), logger_);
  const auto watched = updater.WatchedInterfaces();
  ASSERT_EQ(watched.size(), n);
  FamilySet seen = 0;
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(watched[k].second, GroupBit(RecordType::kA, k));
    EXPECT_NE(watched[k].second & FamilyBit(RecordType::kA), 0u);
    if (k < kGroupBits - 1) {
      EXPECT_EQ(seen & watched[k].second, 0u);
    }
    seen |= watched[k].second;
  }
  EXPECT_EQ(watched[n - 1].second, watched[kGroupBits - 1].second);
  nl_.TakeQueries();
  updater.Update(watched[n - 1].second, Trigger::kEvent);
  // The last three groups, each on its own.
  EXPECT_EQ(sink_.Take(),
            (Lines{Updated("203.0.113.115", "if15.example.net"),
                   Updated("203.0.113.116", "if16.example.net"),
                   Updated("203.0.113.117", "if17.example.net")}));
  EXPECT_EQ(AddressReads(),
            (Lines{"addresses ipv4 25", "addresses ipv4 26", "addresses ipv4 27"}));
}

// A re-read keeps the state of each host whose section is the same, its
// sources included, and the groups' addresses: only the host whose sources
// changed is another host, tried at once at its new group's address.
TEST_F(GroupsTest, AReReadThatChangesAHostsSources) {
  updater_.UpdateRecords();
  sink_.Take();
  std::string ini = kGroupsIni;
  const std::string old_ct = "prefix = ct\nipv4 = interface:ct\n";
  ini.replace(ini.find(old_ct), old_ct.size(), "prefix = ct\nipv4 = interface:cu\n");
  const Config next = ConfigFromText(ini).value();
  const std::vector<HostState> before = updater_.Hosts();
  updater_.Reload(next, Families(next), nullptr);
  const std::vector<HostState> after = updater_.Hosts();
  EXPECT_EQ(after[0].published, before[0].published);
  EXPECT_EQ(after[1].published, "");  // ct: another host now
  EXPECT_EQ(after[2].published, before[2].published);

  const size_t calls = provider_.Calls().size();
  updater_.UpdateRecords();
  // The groups in the order their hosts first name them: cu before ct now.
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), Updated("203.0.113.4", "ct.example.com"),
                                 Unchanged("203.0.113.3"), Unchanged("2001:db8:e::1"),
                                 Unchanged("2001:db8:1:2::77")}));
  const Lines all = provider_.Calls();
  EXPECT_EQ(Lines(all.begin() + static_cast<ptrdiff_t>(calls), all.end()),
            (Lines{"list example.com ct A", "set example.com 2 203.0.113.4"}));

  // Read again as it was: ct goes back to the interface ct, a fresh host.
  const Config back = ConfigFromText(kGroupsIni).value();
  updater_.Reload(back, Families(back), nullptr);
  updater_.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("192.0.2.1"), Updated("203.0.113.3", "ct.example.com"),
                                 Unchanged("203.0.113.4"), Unchanged("2001:db8:e::1"),
                                 Unchanged("2001:db8:1:2::77")}));
}

// With every host on sources of its own, the status line shows the first
// group's address of each family.
TEST_F(GroupsTest, StatusWithoutTheFamilysOwnGroup) {
  const Config config = ConfigFromText(
                            "[common]\nid = 1\ntoken = t\n"
                            "[domain<cu>]\ndomain = example.com\nprefix = cu\n"
                            "ipv4 = interface:cu\n"
                            "[domain<ct>]\ndomain = example.com\nprefix = ct\n"
                            "ipv4 = interface:ct\n")
                            .value();
  Updater updater(provider_, config, Families(config), logger_);
  EXPECT_EQ(updater.Status().ipv4, std::nullopt);
  updater.UpdateRecords();
  EXPECT_EQ(updater.Status().ipv4, "203.0.113.4");
  EXPECT_EQ(updater.Status().ipv6, std::nullopt);
  EXPECT_EQ(updater.Status().published, 2u);
  EXPECT_EQ(echo_.TakeRequests(), Lines{});  // the family's own echo is never asked
}

// A host whose own sources are the family's, word for word, is in the
// family's group: one look-up, one unchanged line.
TEST_F(GroupsTest, OwnSourcesEqualToTheFamilysAreTheFamilysGroup) {
  const Config config = ConfigFromText(
                            "[common]\nid = 1\ntoken = t\nipv4 = interface:ct\n"
                            "[domain<www>]\ndomain = example.com\nprefix = www\n"
                            "[domain<ct>]\ndomain = example.com\nprefix = ct\n"
                            "ipv4 = interface:ct\n")
                            .value();
  const std::vector<Family> families = Families(config);
  EXPECT_EQ(families.size(), 2u);  // the A and AAAA families' own groups alone
  Updater updater(provider_, config, Families(config), logger_);
  EXPECT_EQ(updater.WatchedInterfaces(),
            (std::vector<std::pair<std::string, FamilySet>>{{"ct", GroupBit(RecordType::kA, 0)}}));
  updater.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Updated("203.0.113.3", "www.example.com"),
                                 Updated("203.0.113.3", "ct.example.com")}));
  EXPECT_EQ(AddressReads(), (Lines{"addresses ipv4 3"}));
  updater.UpdateRecords();
  EXPECT_EQ(sink_.Take(), (Lines{Unchanged("203.0.113.3")}));
}

}  // namespace
}  // namespace vexal
