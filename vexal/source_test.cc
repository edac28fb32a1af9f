#include "vexal/source.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"

namespace vexal {
namespace {

using Lines = std::vector<std::string>;
using testing_support::FakeRtnetlink;
using testing_support::NetlinkAddress;
using testing_support::RecordingSink;
using testing_support::ScriptedHttp;

// Lines without their time stamps.
Lines Messages(RecordingSink& sink) {
  Lines out;
  for (std::string& line : sink.Take()) out.push_back(line.substr(20));
  return out;
}

class SourceTest : public ::testing::Test {
 protected:
  RecordingSink sink_;
  Logger logger_{sink_, [] { return std::chrono::system_clock::time_point(); }};
  FakeRtnetlink nl_;
  ScriptedHttp http_;
};

// Sources are tried in order on every look-up, until one gives an address
// of the family; an echo answer of the other family, or one that can never
// be a host's, is no answer.
TEST_F(SourceTest, FamilyTriesSourcesInOrder) {
  http_.Script("http://one.test/", {Fail("Couldn't connect"), std::string("2001:db8::1"),
                                    std::string("127.0.0.1"), std::string("192.0.2.9")});
  http_.Respond("http://two.test/", "198.51.100.2\n");
  Family family;
  family.sources = MakeSources({{SourceConfig::Kind::kEcho, "http://one.test/"},
                                {SourceConfig::Kind::kEcho, "http://two.test/"}},
                               "http://default.test/", false, http_, nl_, logger_);
  const char* const want[] = {"198.51.100.2", "198.51.100.2", "198.51.100.2", "192.0.2.9"};
  for (const char* address : want) {
    SCOPED_TRACE(address);
    const Result<std::string> got = family.Lookup();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, address);
  }
  EXPECT_EQ(http_.RequestsTo("http://one.test/").size(), 4u);
  EXPECT_EQ(http_.RequestsTo("http://two.test/").size(), 3u);
  EXPECT_TRUE(http_.RequestsTo("http://default.test/").empty());
}

TEST_F(SourceTest, WithoutSourcesTheBuiltInEchoServiceIsAsked) {
  http_.Respond("http://default6.test/", "2001:db8::7");
  Family family;
  family.sources = MakeSources({}, "http://default6.test/", true, http_, nl_, logger_);
  EXPECT_EQ(family.Lookup().value_or("none"), "2001:db8::7");
  EXPECT_EQ(nl_.queries(), 0u);
}

// The interface is asked first; the echo service only when it has no
// public address. Every passed-over address is named once, and the state
// of the interface once when it begins.
TEST_F(SourceTest, InterfaceThenEcho) {
  http_.Respond("https://echo.test/", "203.0.113.50");
  Family family;
  family.sources = MakeSources({{SourceConfig::Kind::kInterface, "wan"},
                                {SourceConfig::Kind::kEcho, "https://echo.test/"}},
                               "http://default.test/", false, http_, nl_, logger_);
  nl_.SetLink("wan", 4);
  nl_.SetAddresses("wan", {{.address = "192.0.2.1", .local = "192.0.2.7"}});

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* want;  // the address looked up
    Lines lines;
    size_t echo_requests;
  };
  const Step steps[] = {
      {"public address", [] {}, "192.0.2.7", {}, 0},
      {"carrier-grade NAT",
       [&] { nl_.SetAddresses("wan", {{.local = "100.64.3.4"}, {.local = "10.1.1.1"}}); },
       "203.0.113.50",
       {"接口wan的地址100.64.3.4不是公网地址，已跳过\n",
        "接口wan的地址10.1.1.1不是公网地址，已跳过\n", "接口wan没有可用的IPv4地址\n"},
       1},
      {"the same again: nothing new to say", [] {}, "203.0.113.50", {}, 1},
      {"another private address", [&] { nl_.SetAddresses("wan", {{.local = "100.64.9.9"}}); },
       "203.0.113.50", {"接口wan的地址100.64.9.9不是公网地址，已跳过\n"}, 1},
      {"down", [&] { nl_.SetLink("wan", 4, false); }, "203.0.113.50", {"接口wan未启用\n"}, 1},
      {"gone", [&] { nl_.RemoveLink("wan"); }, "203.0.113.50", {"接口wan不存在\n"}, 1},
      {"still gone", [] {}, "203.0.113.50", {}, 1},
      {"back with a new index",
       [&] {
         nl_.SetLink("wan", 9);
         nl_.SetAddresses("wan", {{.local = "100.64.3.4"}, {.local = "198.51.100.80"}});
       },
       "198.51.100.80", {}, 0},
      {"the kernel fails", [&] { nl_.FailQueries("EPERM"); }, "203.0.113.50",
       {"无法读取接口wan的地址\n"}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    http_.TakeRequests();
    step.change();
    const Result<std::string> got = family.Lookup();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, step.want);
    EXPECT_EQ(Messages(sink_), step.lines);
    EXPECT_EQ(http_.TakeRequests().size(), step.echo_requests);
  }
}

// IPv6: the rules of PickIpv6 over what the kernel lists; a family with
// one interface source gives nothing, and says so once, when the interface
// has only addresses the rule refuses.
TEST_F(SourceTest, Ipv6InterfaceWithoutUsableAddress) {
  Family family;
  family.sources = MakeSources({{SourceConfig::Kind::kInterface, "br-lan"}}, "", true, http_,
                               nl_, logger_);
  nl_.SetLink("br-lan", 3);
  nl_.SetAddresses("br-lan", {{.address = "fd00::1"},
                              {.address = "fe80::1"},
                              {.address = "2001:db8:1::1", .preferred = 0u},
                              {.address = "192.168.1.1"}});
  EXPECT_FALSE(family.Lookup().has_value());
  EXPECT_FALSE(family.Lookup().has_value());
  EXPECT_EQ(Messages(sink_), Lines{"接口br-lan没有可用的IPv6地址\n"});
  nl_.SetAddresses("br-lan", {{.address = "2001:db8:2::1", .preferred = 600u}});
  EXPECT_EQ(family.Lookup().value_or("none"), "2001:db8:2::1");
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_EQ(family.sources[0]->Interface(), "br-lan");
}

}  // namespace
}  // namespace vexal
