// End-to-end runs of the shipped vexal binary, unmodified, in a private
// network namespace where the DNSPod API and the echo service are local
// stand-ins (see testing/world.h). Each test process gets its own world.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/netns.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"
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

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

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

class EndToEnd : public testing_support::WorldTest {
 protected:
  EndToEnd() : WorldTest(world, world_error, Echo6::kYes) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kAddress);
    world->echo6().SetEchoText(kAddress6);
  }

  void TearDownTest() override { vexal_.reset(); }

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
  ASSERT_EQ(lists.size(), 2u);  // one listing per zone, shared by its hosts
  EXPECT_EQ(lists[0].body,
            "domain=example.com&format=json&login_token=420042%2C"
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(lists[1].body,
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
                "&status=enable&sub_domain=home&ttl=120&value=2001%3Adb8%3A%3A7");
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
                "&status=enable&sub_domain=home&ttl=120&value=2001%3Adb8%3A%3A8");
  EXPECT_EQ(world->echo6().Requests().size(), 2u);  // one lookup per cycle
  EXPECT_EQ(world->echo().Requests().size(), 2u);
  zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0]["value"], "2001:db8::8");
  EXPECT_EQ(zone[1]["value"], kAddress);
  EXPECT_TRUE(vexal_->Running());
}

// Record.Modify rewrites the whole AAAA record: an update changes its
// value alone, a record its owner disabled stays disabled, and a weight
// stays.
TEST_F(EndToEnd, AaaaUpdateKeepsTheRecordsStateAndWeight) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<int> weight;
  };
  const Case cases[] = {
      {"home", true, std::nullopt},
      {"nas", false, std::nullopt},
      {"www", true, 20},
      {"db", false, 0},
  };
  std::vector<testing_support::Json> records;
  std::vector<DomainConfig> hosts;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    auto record = MakeRecord(std::to_string(records.size() + 40), c.name, "AAAA", "2001:db8::1");
    record["enabled"] = c.enabled ? "1" : "0";
    record["status"] = c.enabled ? "enabled" : "disabled";
    if (c.weight) record["weight"] = *c.weight;
    records.push_back(record);
    hosts.push_back({"example.com", c.name, vexal::RecordType::kAAAA});
    want.push_back(UpdatedLine("2001:db8::7", std::string(c.name) + ".example.com"));
  }
  world->api().SetZone("example.com", records);
  Run(hosts);
  EXPECT_EQ(Messages(want.size(), 20s), want);
  const auto zone = world->api().Zones()["example.com"];
  ASSERT_EQ(zone.size(), std::size(cases));
  for (size_t i = 0; i < zone.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zone[i]["value"], "2001:db8::7");
    EXPECT_EQ(zone[i]["enabled"], std::string(c.enabled ? "1" : "0"));
    EXPECT_EQ(zone[i]["weight"], c.weight ? testing_support::Json(*c.weight)
                                          : testing_support::Json(nullptr));
  }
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

// A trust store with no certificate (an empty bundle, no hashed names) is
// named in one line at start, before the cycle whose exchanges then fail
// their handshakes (the echo lookup first: no request reaches the
// provider). The next layout a test asks for binds a fresh directory.
TEST_F(EndToEnd, EmptyTrustStoreIsNamedAtStart) {
  ASSERT_TRUE(world->SetTrust(World::Trust::kEmpty));
  world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}});
  EXPECT_EQ(Messages(1, 15s),
            std::vector<std::string>{"警告：/etc/ssl/certs/ca-certificates.crt和"
                                     "/etc/ssl/certs中都没有CA证书，所有HTTPS连接都将失败"});
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// What is read when: the bundle at the first connection, then kept; the
// hashed names at every new connection, as OpenSSL looks the issuer up.
// After the first cycle the file that holds the trusted CA is taken out of
// the trust store and the echo stand-in restarted, so that a check now
// (SIGUSR2) needs a new connection and a full handshake. With the bundle
// alone the check still verifies, from what was read; with hashed names
// alone it fails (a silent cycle, no request at the echo service) until
// the file is back.
TEST_F(EndToEnd, BundleIsReadOnceHashedNamesAtEveryConnection) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    World::Trust trust;
    bool kept;  // whether the check verifies without the file
  };
  const Case cases[] = {
      {"bundle only", World::Trust::kBundleOnly, true},
      {"hashed names only", World::Trust::kHashedOnly, false},
  };
  const auto check = [&](const Case& c) {
    world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
    auto set = world->SetTrust(c.trust);
    ASSERT_TRUE(set) << set.error().text;
    Run({{"example.com", "home"}});
    ASSERT_EQ(Messages(1, 15s),
              std::vector<std::string>{UpdatedLine(kAddress, "home.example.com")});

    // The bundle, or the trusted CA's hashed name (the bundle holding
    // another CA).
    const bool bundle = c.trust == World::Trust::kBundleOnly;
    fs::path held;
    for (const auto& entry : fs::directory_iterator(testing_support::kSystemCaDir)) {
      if ((entry.path().filename() == "ca-certificates.crt") == bundle) held = entry.path();
    }
    ASSERT_FALSE(held.empty());
    // Beside it (the directory is a mount of its own), under a name that
    // is neither the bundle's nor a hashed one.
    const fs::path aside = held.parent_path() / "held-aside";
    fs::rename(held, aside);
    ASSERT_TRUE(world->StartEcho());
    world->echo().SetEchoText(kAddress);

    vexal_->Signal(SIGUSR2);
    if (c.kept) {
      EXPECT_EQ(Messages(2, 10s),
                (std::vector<std::string>{UpdatedLine(kAddress, "home.example.com"),
                                          UnchangedLine(kAddress)}));
      EXPECT_EQ(world->echo().Requests().size(), 1u);
      return;
    }
    // A failed lookup writes no line (natively the check takes well under
    // a second; the wait leaves room for an emulated target).
    EXPECT_EQ(Messages(2, 5s).size(), 1u);
    EXPECT_TRUE(world->echo().Requests().empty());
    // Back in the directory: trusted at the next connection.
    fs::rename(aside, held);
    vexal_->Signal(SIGUSR2);
    EXPECT_EQ(Messages(2, 10s).back(), UnchangedLine(kAddress));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
    vexal_.reset();
  }
  // The layout the other tests use.
  ASSERT_TRUE(world->SetTrust(World::Trust::kBundleAndHashed));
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

// Names looked up through a name server rather than the hosts file (as on
// a router, whose hosts file names only itself): the echo service's and the
// API's are asked of it, and the cycle updates as ever.
TEST_F(EndToEnd, NamesAreLookedUpThroughTheNameServer) {
  ASSERT_TRUE(world->ServeNamesOverDns());
  world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}});
  EXPECT_EQ(Messages(1, 20s),
            std::vector<std::string>{UpdatedLine(kAddress, "home.example.com")});
  const std::vector<std::string> asked = world->name_server()->Asked();
  for (const char* name : {testing_support::kEchoHost, testing_support::kApiHost}) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
  }
  vexal_.reset();
  ASSERT_TRUE(world->MapAllNames());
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

// A field of /proc/<pid>/status as a number (kB for sizes); -1 when it
// cannot be read.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Waits until `done` holds, checking every 100 ms, for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Standard error into a pipe that nobody reads: the pipe fills within the
// first cycle, yet every host is updated, the next cycle does its work, no
// thread is left behind, and once the pipe is read again the lines come
// whole and in order, up to the backlog, followed by the number of lines
// dropped.
TEST_F(EndToEnd, StandardErrorThatNobodyReadsStopsNoWork) {
  constexpr int kHosts = 200;
  std::vector<testing_support::Json> records;
  std::vector<DomainConfig> hosts;
  std::vector<std::string> want;  // every line the cycles log, in order
  for (int k = 0; k < kHosts; ++k) {
    const std::string name = "h" + std::to_string(k);
    records.push_back(MakeRecord(std::to_string(1000 + k), name, "A", "192.0.2.1"));
    hosts.push_back({"example.com", name});
    want.push_back(UpdatedLine(kAddress, name + ".example.com"));
  }
  world->api().SetZone("example.com", records);
  // A host without its record: listed again, and failed, every cycle.
  world->api().SetZone("ghost.example", {MakeRecord("9", "other", "A", "192.0.2.9")});
  hosts.push_back({"ghost.example", "ghost"});
  want.push_back(FailedLine(kAddress, "ghost.ghost.example"));
  want.push_back(FailedLine(kAddress, "ghost.ghost.example"));  // cycle 2

  const auto start = std::chrono::steady_clock::now();
  vexal_ = std::make_unique<ChildProcess>(
      testing_support::CommandLine(testing_support::ProgramUnderTest(VEXAL_BINARY),
                                   {"-c", world->WriteConfig(hosts)}),
      ChildProcess::StderrMode::kUnread);
  ASSERT_TRUE(vexal_->started());

  // Cycle 1: every host, though the pipe is full after a few dozen lines.
  const auto updated = [&] {
    const auto zone = world->api().Zones()["example.com"];
    return static_cast<int>(std::count_if(zone.begin(), zone.end(), [&](const auto& r) {
      return r.value("value", "") == kAddress;
    }));
  };
  WaitFor([&] { return updated() == kHosts; }, 25s);
  EXPECT_EQ(updated(), kHosts) << "hosts updated in the first cycle";
  WaitFor([&] { return To(world->api().Requests(), "/Record.List").size() == kHosts + 1; },
          5s);
  std::this_thread::sleep_for(start + 25s - std::chrono::steady_clock::now());
  const long threads_after_first = StatusField(vexal_->pid(), "Threads");
  world->api().ClearRequests();

  // Cycle 2 (30 s): the one host that failed is tried again.
  std::this_thread::sleep_for(start + 55s - std::chrono::steady_clock::now());
  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 1u) << "second cycle's requests to the provider";
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[0].body.find("domain=ghost.example&"), 0u) << requests[0].body;
  const long threads_after_second = StatusField(vexal_->pid(), "Threads");
  std::printf("threads after the first cycle %ld, after the second %ld\n",
              threads_after_first, threads_after_second);
  EXPECT_EQ(threads_after_second, threads_after_first);
  EXPECT_LE(threads_after_second, 3)
      << "the main thread, the log's writer and one kept cycle worker";
  EXPECT_TRUE(vexal_->Running());

  // The pipe is read again: what it held, then the backlog, then the count.
  vexal_->ReadStderr();
  const auto counted = [&] {
    for (const auto& line : vexal_->StderrLines()) {
      if (line.find("日志输出受阻") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(counted, 5s)) << "no count of dropped lines";
  std::vector<std::string> got;
  for (const auto& line : vexal_->StderrLines()) got.push_back(LogMessage(line));
  size_t kept = 0;
  while (kept < got.size() && kept < want.size() && got[kept] == want[kept]) ++kept;
  std::printf("lines kept %zu, dropped %zu\n", kept, want.size() - kept);
  EXPECT_GT(kept, 64u) << "the pipe's lines and the whole backlog";
  ASSERT_LT(kept, got.size()) << "the line after the kept ones";
  EXPECT_EQ(got[kept], "日志输出受阻，丢弃了" + std::to_string(want.size() - kept) + "行");
}

// The CPU time (user and system) that process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long ticks = 0;
  // After the name: the state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::atoll(field.c_str());
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// Standard error into a pipe whose reader has gone (a log collector that
// died): each line fails with EPIPE and is dropped, which neither ends the
// process (SIGPIPE is ignored) nor makes it spin or stall. The host after
// the first line's is updated, and the next cycle follows a new address.
TEST_F(EndToEnd, StandardErrorWhoseReaderHasGoneStopsNoWork) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                       MakeRecord("12", "nas", "A", "192.0.2.1")});
  const auto start = std::chrono::steady_clock::now();
  vexal_ = std::make_unique<ChildProcess>(
      testing_support::CommandLine(
          testing_support::ProgramUnderTest(VEXAL_BINARY),
          {"-c", world->WriteConfig({{"example.com", "home"}, {"example.com", "nas"}})}),
      ChildProcess::StderrMode::kClosed);
  ASSERT_TRUE(vexal_->started());
  const auto at = [&](const std::string& address) {
    const auto zone = world->api().Zones()["example.com"];
    return static_cast<int>(std::count_if(zone.begin(), zone.end(), [&](const auto& r) {
      return r.value("value", "") == address;
    }));
  };

  // Cycle 1: "home" is updated and its line fails; "nas" comes after it.
  EXPECT_TRUE(WaitFor([&] { return at(kAddress) == 2; }, 20s))
      << "hosts updated in the first cycle: " << at(kAddress);
  ASSERT_TRUE(vexal_->Running()) << "ended with status " << vexal_->Wait(0ms).value_or(-1);

  // Cycle 2 (30 s): a new address, both hosts again.
  const std::string next = "203.0.113.200";
  world->echo().SetEchoText(next);
  EXPECT_TRUE(WaitFor([&] { return at(next) == 2; }, 40s))
      << "hosts updated in the second cycle: " << at(next);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 27s);
  ASSERT_TRUE(vexal_->Running()) << "ended with status " << vexal_->Wait(0ms).value_or(-1);
  EXPECT_EQ(vexal_->Stdout().find("welcome to our website "), 0u);

  // Two cycles of a few exchanges each: a writer that retried its failed
  // lines in a loop would have spent most of the half minute.
  const auto cpu = CpuTime(vexal_->pid());
  std::printf("CPU time over two cycles: %lld ms\n", static_cast<long long>(cpu.count()));
  EXPECT_GE(cpu.count(), 0);
  EXPECT_LT(cpu, 5s);
}

// Replies far over their limits: the exchange fails once the limit is
// passed, and the process never holds more than a little of them.
TEST_F(EndToEnd, HugeRepliesKeepMemorySmall) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and quarantine are in every figure.
  GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
#endif
  struct Case {
    const char* name;
    bool echo;          // the echo reply, else Record.List's
    long long size;     // 0: without end
    long max_peak_kib;  // VmHWM
    std::string body = {};  // not empty: this whole reply instead
  };
  // Valid listings in one reply, the host among their records: 36,000
  // records (11 MB), and a million empty ones in 3 MiB.
  auto listing = [](const std::vector<std::string>& records) {
    std::string body = R"({"status":{"code":"1","message":"ok"},"records":[)";
    for (size_t i = 0; i < records.size(); ++i) body += (i > 0 ? "," : "") + records[i];
    return body + "," + MakeRecord("1", "home", "A", "192.0.2.1").dump() + "]}";
  };
  std::vector<std::string> records;
  for (int i = 0; i < 36000; ++i) {
    auto r = MakeRecord(std::to_string(1'600'000'000 + i), "host-" + std::to_string(i), "A",
                        "198.18." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    r["remark"] = "record number " + std::to_string(i) + " of a zone in one reply";
    records.push_back(r.dump(-1, ' ', true));
  }
  const std::string many = listing(records);
  const std::string empties = listing(std::vector<std::string>(1'000'000, "{}"));
  const Case cases[] = {
      {"echo reply of 96 MiB", true, 96LL << 20, 32 * 1024},
      {"echo reply without end", true, 0, 32 * 1024},
      {"Record.List reply of 200 MB", false, 200'000'000, 32 * 1024},
      // The body is taken up to its limit before it fails, and held once.
      {"Record.List reply without end", false, 0, 32 * 1024},
      // Over the limit; under it, no more than one page of records is read.
      {"Record.List of 36,000 records", false, 0, 32 * 1024, many},
      {"Record.List of 1,000,000 {}", false, 0, 32 * 1024, empties},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
    testing_support::Fault fault;
    fault.kind = testing_support::Fault::Kind::kStream;
    fault.size = c.size;
    fault.chunked = c.size == 0;
    if (!c.body.empty()) {
      fault.kind = testing_support::Fault::Kind::kBody;
      fault.body = c.body;
    }
    fault.times = 0;
    (c.echo ? world->echo() : world->api()).InjectFault(c.echo ? "/" : "/Record.List", fault);
    Run({{"example.com", "home"}});
    if (c.echo) {
      // No line: the cycle ends silently, within moments of the request.
      EXPECT_TRUE(WaitFor([&] { return !world->echo().Requests().empty(); }, 10s));
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(Messages(0, 0s), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Messages(1, 10s),
                std::vector<std::string>{FailedLine(kAddress, "home.example.com")});
      std::this_thread::sleep_for(1s);
    }
    const long peak = StatusField(vexal_->pid(), "VmHWM");
    const long resident = StatusField(vexal_->pid(), "VmRSS");
    std::printf("%-32s peak %6ld KiB, resident after %6ld KiB\n", c.name, peak, resident);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, c.max_peak_kib);
    EXPECT_TRUE(vexal_->Running());
    vexal_.reset();
    world->echo().ClearFaults();
    world->api().ClearFaults();
    world->echo().ClearRequests();
  }
}

// Whether process `pid` refuses this thread a read of its memory
// (process_vm_readv) while CAP_SYS_PTRACE is out of the thread's effective
// set (dropped for the look, then put back). A process of the same user and
// capabilities refuses it (EPERM) exactly when it is not dumpable; one that
// is dumpable lets the read go on, to fail at the address 0 (EFAULT).
bool RefusesMemoryReads(pid_t pid) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, saved) != 0) {
    ADD_FAILURE() << "capget failed";
    return false;
  }
  __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
  std::copy(std::begin(saved), std::end(saved), std::begin(lowered));
  lowered[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  if (syscall(SYS_capset, &header, lowered) != 0) {
    ADD_FAILURE() << "capset failed";
    return false;
  }
  char byte;
  iovec local{&byte, 1};
  iovec remote{nullptr, 1};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  const int error = errno;
  EXPECT_EQ(syscall(SYS_capset, &header, saved), 0);
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(error == EPERM || error == EFAULT) << std::strerror(error);
  return n < 0 && error == EPERM;
}

// At start-up the process stops being dumpable (its memory holds the
// token), and a configuration file that others, or a group other than the
// program's own, may read is warned of once, before the first cycle; a
// file of its owner's alone is not, nor one its own group may read (the
// systemd unit's layout: root:vexal 0640, run as group vexal).
TEST_F(EndToEnd, SecretsAtStartUp) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", kAddress)});
  namespace fs = std::filesystem;
  const struct {
    fs::perms mode;
    bool warned;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read,
       true},
      {fs::perms::owner_read | fs::perms::others_read, true},
      {fs::perms::owner_read | fs::perms::group_read, false},  // the program's group
      {fs::perms::owner_read | fs::perms::owner_write, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::string config = world->WriteConfig({{"example.com", "home"}});
    fs::permissions(config, c.mode);
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
    ASSERT_TRUE(vexal_->started());
    std::vector<std::string> want;
    if (c.warned) {
      want.push_back("警告：配置文件" + config + "可被其他用户读取，其中的密钥可能泄露");
    }
    want.push_back(UpdatedLine(kAddress, "home.example.com"));
    EXPECT_EQ(Messages(want.size(), 20s), want);
    EXPECT_TRUE(RefusesMemoryReads(vexal_->pid()));
    vexal_.reset();
  }
  // The look tells the two apart: a process that stays dumpable lets it.
  ChildProcess sleeper({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper.started());
  EXPECT_FALSE(RefusesMemoryReads(sleeper.pid()));
}

}  // namespace
