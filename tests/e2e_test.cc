// End-to-end runs of the shipped vexal binary, unmodified, in a private
// network namespace where the DNSPod API and the echo service are local
// stand-ins (see testing/world.h). Each test process gets its own world.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "vexal/build_config.h"
#include "vexal/curl_http.h"

namespace {

using namespace std::chrono_literals;
using testing_support::MakeRecord;
using testing_support::ChildProcess;
using testing_support::FailedLine;
using testing_support::LogMessage;
using testing_support::UnchangedLine;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;

World* world = nullptr;
std::string world_error;

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto created = World::Create();
    if (!created) {
      world_error = created.error().text;
      return;
    }
    world = created->release();
  }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// The requests to `path` among `requests`.
std::vector<testing_support::RecordedRequest> To(
    const std::vector<testing_support::RecordedRequest>& requests,
    const std::string& path) {
  std::vector<testing_support::RecordedRequest> out;
  for (const auto& r : requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (world == nullptr) {
      // CI runs as root, where the namespaces are always available.
      if (std::getenv("CI") != nullptr) {
        FAIL() << "cannot build the private network: " << world_error;
      }
      GTEST_SKIP() << "cannot build the private network: " << world_error;
    }
    ASSERT_TRUE(world->StartApi()) << "API stand-in did not start";
    ASSERT_TRUE(world->StartEcho()) << "echo stand-in did not start";
    ASSERT_TRUE(world->StartEcho6()) << "IPv6 echo stand-in did not start";
    world->echo().SetEchoText(kAddress);
    world->echo6().SetEchoText(kAddress6);
  }

  void TearDown() override {
    vexal_.reset();
    if (world != nullptr) {
      world->StopApi();
      world->StopEcho();
      world->StopEcho6();
    }
  }

  void Run(const std::vector<DomainConfig>& hosts) {
    const std::string config = world->WriteConfig(hosts);
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
    ASSERT_TRUE(vexal_->started());
  }

  // The log messages (time stamps checked and removed) once there are
  // `count` of them, or all there are after `timeout`.
  std::vector<std::string> Messages(size_t count,
                                    std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    for (const auto& line : vexal_->WaitForStderrLines(count, timeout)) {
      out.push_back(LogMessage(line));
    }
    return out;
  }

  static constexpr char kAddress[] = "198.51.100.7";
  static constexpr char kAddress6[] = "2001:DB8:0:0:0:0:0:7\n";
  std::unique_ptr<ChildProcess> vexal_;
};

// Several cycles of one run: a first cycle that updates some hosts, finds
// one already right and fails one; the retry of only the failed host; the
// unchanged line; a change of address; all on the 30-second grid.
TEST_F(EndToEnd, CyclesUpdateRetryAndFollowTheAddress) {
  world->api().SetZone("example.com",
                       {MakeRecord("11", "home", "A", "192.0.2.1"),
                        MakeRecord("12", "nas", "A", kAddress),
                        MakeRecord("13", "mail", "MX", "192.0.2.9")});
  world->api().SetZone("example.net",
                       {MakeRecord("21", "www", "AAAA", "2001:db8::1"),
                        MakeRecord("22", "www", "A", "192.0.2.2")});
  Run({{"example.com", "home"},
       {"example.com", "nas"},
       {"example.com", "ghost"},
       {"example.net", "www"}});

  // Cycle 1, at once.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> want = {
      UpdatedLine(kAddress, "home.example.com"),
      UpdatedLine(kAddress, "nas.example.com"),
      FailedLine(kAddress, "ghost.example.com"),
      UpdatedLine(kAddress, "www.example.net"),
  };
  EXPECT_EQ(Messages(4, 20s), want);
  EXPECT_EQ(vexal_->Stdout().find("welcome to our website "), 0u);

  const auto requests = world->api().Requests();
  const auto lists = To(requests, "/Record.List");
  const auto ddns = To(requests, "/Record.Ddns");
  ASSERT_EQ(lists.size(), 4u);  // one listing per host
  EXPECT_EQ(lists[0].body,
            "domain=example.com&format=json&login_token=420042%2C"
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(lists[3].body,
            "domain=example.net&format=json&login_token=420042%2C"
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  ASSERT_EQ(ddns.size(), 2u);  // nas held the address already
  EXPECT_EQ(ddns[0].body,
            "domain=example.com&format=json&login_token=420042%2C"
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0&record_id=11"
            "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=home"
            "&value=198.51.100.7");
  EXPECT_EQ(ddns[1].body,
            "domain=example.net&format=json&login_token=420042%2C"
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0&record_id=22"
            "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=www"
            "&value=198.51.100.7");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(r.Header("User-Agent"), vexal::DefaultUserAgent());
    EXPECT_EQ(r.Header("Transfer-Encoding"), "");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
  const auto echo = world->echo().Requests();
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].method, "GET");
  EXPECT_EQ(echo[0].target, "/");
  EXPECT_EQ(echo[0].Header("User-Agent"), vexal::DefaultUserAgent());

  // The missing record appears; cycle 2 (30 s) retries only that host.
  world->api().SetRecord("example.com",
                         MakeRecord("14", "ghost", "A", "192.0.2.3"));
  world->api().ClearRequests();
  want.push_back(UpdatedLine(kAddress, "ghost.example.com"));
  EXPECT_EQ(Messages(5, 40s), want);
  const auto second = std::chrono::steady_clock::now() - start;
  EXPECT_GT(second, 27s);
  EXPECT_LT(second, 40s);
  const auto retried = world->api().Requests();
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(retried[0].path, "/Record.List");
  EXPECT_EQ(retried[0].body.find("domain=example.com&"), 0u) << retried[0].body;
  EXPECT_EQ(retried[1].path, "/Record.Ddns");
  EXPECT_NE(retried[1].body.find("&record_id=14&"), std::string::npos)
      << retried[1].body;

  // Cycle 3 (60 s): every host has the address.
  world->api().ClearRequests();
  want.push_back(UnchangedLine(kAddress));
  EXPECT_EQ(Messages(6, 40s), want);
  EXPECT_TRUE(world->api().Requests().empty());

  // The address changes; cycle 4 (90 s) brings every host to it.
  const std::string next = "203.0.113.200";
  world->echo().SetEchoText(" 203.0.113.200\r\n");
  want.push_back(UpdatedLine(next, "home.example.com"));
  want.push_back(UpdatedLine(next, "nas.example.com"));
  want.push_back(UpdatedLine(next, "ghost.example.com"));
  want.push_back(UpdatedLine(next, "www.example.net"));
  EXPECT_EQ(Messages(10, 40s), want);
  EXPECT_EQ(world->api().Zones()["example.net"][1]["value"], next);
  EXPECT_TRUE(vexal_->Running());
  // A hosts only: the IPv6 echo, up all along, was never asked.
  EXPECT_TRUE(world->echo6().Requests().empty());
  EXPECT_EQ(world->echo().Requests().size(), 4u);  // one lookup per cycle
}

// An A and an AAAA host under one name: each record is brought to the
// address of its family, the AAAA record through Record.Modify with its own
// TTL kept; one lookup per family and cycle; a change of the IPv6 address
// alone touches the AAAA record alone.
TEST_F(EndToEnd, AaaaHostFollowsTheIpv6Address) {
  world->api().SetZone("example.com",
                       {MakeRecord("31", "home", "AAAA", "2001:db8::1", "默认", "120"),
                        MakeRecord("32", "home", "A", "192.0.2.1"),
                        MakeRecord("33", "nas", "AAAA", "2001:db8::1")});
  Run({{"example.com", "home", vexal::RecordType::kA},
       {"example.com", "home", vexal::RecordType::kAAAA}});

  const std::string v6 = "2001:db8::7";
  std::vector<std::string> want = {UpdatedLine(kAddress, "home.example.com"),
                                   UpdatedLine(v6, "home.example.com")};
  EXPECT_EQ(Messages(2, 20s), want);
  const std::string token = "login_token=420042%2C0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> paths = {requests[0].path, requests[1].path,
                                          requests[2].path, requests[3].path};
  EXPECT_EQ(paths, (std::vector<std::string>{"/Record.List", "/Record.Ddns",
                                             "/Record.List", "/Record.Modify"}));
  EXPECT_EQ(requests[0].body, "domain=example.com&format=json&" + token);
  EXPECT_EQ(requests[1].body,
            "domain=example.com&format=json&" + token +
                "&record_id=32&record_line=%E9%BB%98%E8%AE%A4&sub_domain=home"
                "&value=198.51.100.7");
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(requests[3].body,
            "domain=example.com&format=json&" + token +
                "&record_id=31&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA"
                "&sub_domain=home&ttl=120&value=2001%3Adb8%3A%3A7");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), vexal::DefaultUserAgent());
  }
  auto zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0]["value"], v6);
  EXPECT_EQ(zone[0]["ttl"], "120");
  EXPECT_EQ(zone[0]["type"], "AAAA");
  EXPECT_EQ(zone[0]["name"], "home");
  EXPECT_EQ(zone[1]["value"], kAddress);
  EXPECT_EQ(zone[2]["value"], "2001:db8::1");  // not configured
  auto echo6 = world->echo6().Requests();
  ASSERT_EQ(echo6.size(), 1u);
  EXPECT_EQ(echo6[0].method, "GET");
  EXPECT_EQ(echo6[0].target, "/");
  EXPECT_EQ(echo6[0].Header("User-Agent"), vexal::DefaultUserAgent());
  EXPECT_EQ(world->echo().Requests().size(), 1u);

  // The IPv6 address changes; the next cycle (30 s) reports the IPv4
  // address unchanged and updates the AAAA record alone.
  world->api().ClearRequests();
  world->echo6().SetEchoText("2001:db8::8");
  want.push_back(UnchangedLine(kAddress));
  want.push_back(UpdatedLine("2001:db8::8", "home.example.com"));
  EXPECT_EQ(Messages(4, 40s), want);
  const auto second = world->api().Requests();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].path, "/Record.List");
  EXPECT_EQ(second[1].path, "/Record.Modify");
  EXPECT_EQ(second[1].body,
            "domain=example.com&format=json&" + token +
                "&record_id=31&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA"
                "&sub_domain=home&ttl=120&value=2001%3Adb8%3A%3A8");
  EXPECT_EQ(world->echo6().Requests().size(), 2u);  // one lookup per cycle
  EXPECT_EQ(world->echo().Requests().size(), 2u);
  zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0]["value"], "2001:db8::8");
  EXPECT_EQ(zone[1]["value"], kAddress);
  EXPECT_TRUE(vexal_->Running());
}

// The system trust store is found whichever way the system lays it out:
// certificates under hashed names only (the bundle holding some other CA),
// the bundle only (no hashed names, as some router images ship it), or
// both. Each layout's first cycle must verify both servers and update.
TEST_F(EndToEnd, TrustStoreIsFoundInEveryLayout) {
  struct Case {
    const char* name;
    World::Trust trust;
  };
  const Case cases[] = {
      {"hashed names only", World::Trust::kHashedOnly},
      {"bundle only", World::Trust::kBundleOnly},
      {"bundle and hashed names", World::Trust::kBundleAndHashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
    // No early return: the last layout is the one the other tests use.
    if (auto set = world->SetTrust(c.trust); !set) {
      ADD_FAILURE() << set.error().text;
      continue;
    }
    Run({{"example.com", "home"}});
    EXPECT_EQ(Messages(1, 15s),
              std::vector<std::string>{UpdatedLine(kAddress, "home.example.com")});
    vexal_.reset();
  }
}

// Answers that make a cycle end quietly or fail its hosts never end the
// process.
TEST_F(EndToEnd, EchoAnswerThatIsNotAnAddressIsSilent) {
  world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
  world->echo().SetEchoText("198.51.100.7:8080");
  Run({{"example.com", "home"}});
  // Wait until the lookup has been answered, then a little longer.
  for (int i = 0; i < 100 && world->echo().Requests().empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(world->echo().Requests().size(), 1u);
  EXPECT_EQ(Messages(1, 2s), std::vector<std::string>{});
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

TEST_F(EndToEnd, ProviderDownFailsEachHost) {
  world->StopApi();
  Run({{"example.com", "home"}, {"example.org", "@"}});
  EXPECT_EQ(Messages(2, 20s),
            (std::vector<std::string>{FailedLine(kAddress, "home.example.com"),
                                      FailedLine(kAddress, "@.example.org")}));
  EXPECT_TRUE(vexal_->Running());
}

TEST_F(EndToEnd, ProviderAnsweringHtmlFailsEachHost) {
  world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
  testing_support::Fault html;
  html.kind = testing_support::Fault::Kind::kHtml;
  html.status = 502;
  html.times = 0;
  world->api().InjectFault("/Record.List", html);
  Run({{"example.com", "home"}});
  EXPECT_EQ(Messages(1, 20s),
            std::vector<std::string>{FailedLine(kAddress, "home.example.com")});
  EXPECT_TRUE(vexal_->Running());
}

// A provider that does not answer within the 10-second limit.
TEST_F(EndToEnd, SlowProviderFailsAfterTheTimeLimit) {
  world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
  testing_support::Fault slow;
  slow.kind = testing_support::Fault::Kind::kDelay;
  slow.delay = 25s;
  world->api().InjectFault("/Record.List", slow);
  const auto start = std::chrono::steady_clock::now();
  Run({{"example.com", "home"}});
  EXPECT_EQ(Messages(1, 20s),
            std::vector<std::string>{FailedLine(kAddress, "home.example.com")});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10s);  // the limit starts after the launch
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(vexal_->Running());
}

}  // namespace
