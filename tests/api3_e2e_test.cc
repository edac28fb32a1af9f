// End-to-end runs of the shipped vexal binary configured for DNSPod's
// current API (API 3.0, a SecretId and SecretKey), in the private network
// of testing/world.h, where the API stand-in answers at both API 3.0
// endpoints. Every run also checks that the SecretKey went nowhere: not in
// what the program wrote, not on its command line, not in any request.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/netns.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Api3Account;
using testing_support::ChildProcess;
using testing_support::FailedLine;
using testing_support::HoldLine;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::RecordedRequest;
using testing_support::UnchangedLine;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using vexal::RecordType;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

constexpr char kAddress[] = "198.51.100.7";
constexpr char kAddress6[] = "2001:db8::7";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "<X-TC-Action> <body>" of each request, or "<method> <path>" for one
// that is not an API 3.0 request (any request to a form API path).
std::vector<std::string> Summaries(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.method == "POST" && r.path == "/" && r.HeaderCount("X-TC-Action") == 1) {
      out.push_back(r.Header("X-TC-Action") + " " + r.body);
    } else {
      out.push_back(r.method + " " + r.target);
    }
  }
  return out;
}

// The X-TC-Timestamp of `r`; 0 when it has none.
int64_t TimestampOf(const RecordedRequest& r) {
  return std::strtoll(r.Header("X-TC-Timestamp").c_str(), nullptr, 10);
}

class Api3EndToEnd : public testing_support::WorldTest {
 protected:
  Api3EndToEnd() : WorldTest(world, world_error, Echo6::kYes) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kAddress);
    world->echo6().SetEchoText(kAddress6);
  }

  void TearDownTest() override {
    if (vexal_) {
      CheckNoSecretKey();
      vexal_.reset();
    }
  }

  void Run(const std::vector<DomainConfig>& hosts, const Api3Account& account = {}) {
    account_ = account;
    config_ = world->WriteApi3Config(hosts, account);
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config_}));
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

  // The SecretKey is in none of: standard output and error, the command
  // line (read while the process runs), the requests the stand-in took.
  void CheckNoSecretKey() {
    const std::string& key = account_.secret_key;
    ASSERT_TRUE(vexal_->Running()) << "the process ended";
    const std::string cmdline = ReadWhole("/proc/" + std::to_string(vexal_->pid()) + "/cmdline");
    EXPECT_NE(cmdline.find(config_), std::string::npos) << "could not read the command line";
    EXPECT_EQ(cmdline.find(key), std::string::npos) << "SecretKey in the command line";
    EXPECT_EQ(vexal_->Stdout().find(key), std::string::npos) << "SecretKey in standard output";
    EXPECT_EQ(vexal_->Stderr().find(key), std::string::npos) << "SecretKey in standard error";
    for (const auto& r : world->api().Requests()) {
      std::string whole = r.target + "\n" + r.body;
      for (const auto& [name, value] : r.headers) whole += "\n" + name + ": " + value;
      EXPECT_EQ(whole.find(key), std::string::npos) << "SecretKey sent: " << whole;
    }
  }

  Api3Account account_;
  std::string config_;
  std::unique_ptr<ChildProcess> vexal_;
};

// An A and an AAAA host: the first cycle lists each host and type on its
// own and brings each record to its family's address with
// ModifyDynamicDNS, its line and TTL kept; the requests are signed POSTs to
// the API 3.0 endpoint and nothing goes to the form API. The second cycle
// (30 s) finds both addresses unchanged and asks the provider nothing.
TEST_F(Api3EndToEnd, UpdatesAnAAndAnAaaaHostThenSendsNothing) {
  world->api().SetZone("example.com",
                       {MakeRecord("31", "home", "AAAA", "2001:db8::1", "电信", "120"),
                        MakeRecord("32", "home", "A", "192.0.2.1", "联通", "300"),
                        MakeRecord("33", "nas", "A", "192.0.2.9")});
  Run({{"example.com", "home", RecordType::kA}, {"example.com", "home", RecordType::kAAAA}});

  std::vector<std::string> want = {UpdatedLine(kAddress, "home.example.com"),
                                   UpdatedLine(kAddress6, "home.example.com")};
  EXPECT_EQ(Messages(2, 20s), want);
  const auto requests = world->api().Requests();
  EXPECT_EQ(Summaries(requests),
            (std::vector<std::string>{
                R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"A"})",
                R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":32,)"
                R"("RecordLine":"联通","Value":"198.51.100.7","Ttl":300})",
                R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"AAAA"})",
                R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":31,)"
                R"("RecordLine":"电信","Value":"2001:db8::7","Ttl":120})"}));
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.Header("Host"), testing_support::kApi3Host);
    EXPECT_EQ(r.Header("X-TC-Version"), "2021-03-23");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Authorization")
                  .rfind(std::string("TC3-HMAC-SHA256 Credential=") +
                             testing_support::kSecretId + "/",
                         0),
              0u)
        << r.Header("Authorization");
  }
  auto zone = world->api().Zones()["example.com"];
  ASSERT_EQ(zone.size(), 3u);
  EXPECT_EQ(zone[0].value("value", ""), kAddress6);
  EXPECT_EQ(zone[0].value("line", ""), "电信");
  EXPECT_EQ(zone[0].value("ttl", ""), "120");
  EXPECT_EQ(zone[1].value("value", ""), kAddress);
  EXPECT_EQ(zone[1].value("line", ""), "联通");
  EXPECT_EQ(zone[1].value("ttl", ""), "300");
  EXPECT_EQ(zone[2].value("value", ""), "192.0.2.9");  // not configured

  world->api().ClearRequests();
  want.push_back(UnchangedLine(kAddress));
  want.push_back(UnchangedLine(kAddress6));
  EXPECT_EQ(Messages(4, 40s), want);
  std::this_thread::sleep_for(1s);  // room for a request too many
  EXPECT_EQ(Summaries(world->api().Requests()), std::vector<std::string>{});
  EXPECT_EQ(world->echo().Requests().size(), 2u);  // the cycles did run
  EXPECT_EQ(world->echo6().Requests().size(), 2u);
}

// What [common] holds beyond the pair: a token as well, an endpoint. The
// start-up lines, the Host every request went to, and that the first cycle
// updates through API 3.0 alone.
TEST_F(Api3EndToEnd, TokenAndEndpointSettings) {
  struct Case {
    const char* name;
    bool token;
    const char* endpoint;
    std::vector<std::string> notices;
    const char* host;
  };
  const Case cases[] = {
      {"a token as well", true, "", {"同时配置了API令牌和SecretId/SecretKey，使用腾讯云API 3.0"},
       testing_support::kApi3Host},
      {"endpoint = intl", false, "intl", {}, testing_support::kApi3IntlHost},
      {"a token and endpoint = intl", true, "intl",
       {"同时配置了API令牌和SecretId/SecretKey，使用腾讯云API 3.0"},
       testing_support::kApi3IntlHost},
      {"an unknown endpoint", false, "international",
       {"配置项endpoint的值无效：international，使用dnspod.tencentcloudapi.com"},
       testing_support::kApi3Host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
    world->api().ClearRequests();
    Api3Account account;
    account.token = c.token;
    account.endpoint = c.endpoint;
    Run({{"example.com", "home"}}, account);
    std::vector<std::string> want = c.notices;
    want.push_back(UpdatedLine(kAddress, "home.example.com"));
    EXPECT_EQ(Messages(want.size(), 15s), want);
    const auto requests = world->api().Requests();
    const std::vector<std::string> summaries = Summaries(requests);
    ASSERT_EQ(summaries.size(), 2u) << ::testing::PrintToString(summaries);
    EXPECT_EQ(summaries[0].rfind("DescribeRecordList ", 0), 0u) << summaries[0];
    EXPECT_EQ(summaries[1].rfind("ModifyDynamicDNS ", 0), 0u) << summaries[1];
    for (const auto& r : requests) EXPECT_EQ(r.Header("Host"), c.host);
    EXPECT_EQ(world->api().Zones()["example.com"][0].value("value", ""), kAddress);
    CheckNoSecretKey();
    vexal_.reset();
  }
}

// The provider's clock an hour ahead of the local one: the first request
// is refused for its time stamp, the client says how far off the local
// clock is, once, and signs on the provider's time from then on; the first
// cycle still updates both hosts.
TEST_F(Api3EndToEnd, ClockAnHourBehindTheProvidersIsCorrectedOnce) {
  world->api().SetClockOffset(3600s);
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                       MakeRecord("12", "nas", "A", "192.0.2.1")});
  const int64_t local = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Run({{"example.com", "home"}, {"example.com", "nas"}});

  const auto messages = Messages(3, 20s);
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  // The offset read from a Date header of whole seconds: 3600, or a
  // second either side when a second turned between.
  const std::vector<std::string> offsets = {
      "本地时钟比DNSPod慢3599秒，此后按DNSPod的时间签名请求",
      "本地时钟比DNSPod慢3600秒，此后按DNSPod的时间签名请求",
      "本地时钟比DNSPod慢3601秒，此后按DNSPod的时间签名请求"};
  EXPECT_NE(std::find(offsets.begin(), offsets.end(), messages[0]), offsets.end())
      << messages[0];
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()),
            (std::vector<std::string>{UpdatedLine(kAddress, "home.example.com"),
                                      UpdatedLine(kAddress, "nas.example.com")}));
  std::this_thread::sleep_for(500ms);  // room for a line too many
  EXPECT_EQ(Messages(0, 0ms), messages);

  // The refused request is the one stamped on the local clock; it was
  // sent again on the provider's, and so was everything after.
  const auto requests = world->api().Requests();
  const std::vector<std::string> summaries = Summaries(requests);
  ASSERT_EQ(summaries.size(), 5u) << ::testing::PrintToString(summaries);
  EXPECT_EQ(summaries[0], summaries[1]);
  int refused = 0;
  for (const auto& r : requests) {
    const int64_t stamp = TimestampOf(r);
    if (std::llabs(stamp - (local + 3600)) > 300) {
      ++refused;
      EXPECT_LE(std::llabs(stamp - local), 30) << "stamped neither locally nor on the provider's clock";
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_GT(TimestampOf(requests[1]) - TimestampOf(requests[0]), 3500);
  auto zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0].value("value", ""), kAddress);
  EXPECT_EQ(zone[1].value("value", ""), kAddress);
}

// A SecretId the provider does not know: one request, refused; the hold
// line names the code; the host fails; the next cycle (30 s) looks the
// address up but asks the provider nothing.
TEST_F(Api3EndToEnd, UnknownSecretIdHoldsAfterOneRequest) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                       MakeRecord("12", "nas", "A", "192.0.2.1")});
  Api3Account account;
  account.secret_id = "AKIDunknownToTheProvider000000000000";
  Run({{"example.com", "home"}, {"example.com", "nas"}}, account);

  const std::vector<std::string> want = {FailedLine(kAddress, "home.example.com"),
                                         HoldLine("AuthFailure.SecretIdNotFound", 5),
                                         FailedLine(kAddress, "nas.example.com")};
  EXPECT_EQ(Messages(want.size(), 20s), want);
  // Through the second cycle, and a little past it.
  for (int i = 0; i < 400 && world->echo().Requests().size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(world->echo().Requests().size(), 2u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Messages(0, 0ms), want);
  const auto requests = world->api().Requests();
  EXPECT_EQ(Summaries(requests),
            std::vector<std::string>{
                R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"A"})"});
  EXPECT_EQ(world->api().Zones()["example.com"][0].value("value", ""), "192.0.2.1");
}

// Listings too large for one reply: 18,000 records (5 MB, over the reply
// limit) and a million empty ones in 3 MiB (under it, but more than one
// page). Each fails its host, and neither takes the process past 32 MiB.
TEST_F(Api3EndToEnd, HugeListingsKeepMemorySmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
#endif
  auto listing = [](const std::vector<std::string>& records) {
    std::string body = R"({"Response":{"RequestId":"r","RecordCountInfo":{"TotalCount":)" +
                       std::to_string(records.size() + 1) + R"(},"RecordList":[)";
    for (const std::string& r : records) body += r + ",";
    return body +
           R"({"RecordId":1,"Name":"home","Type":"A","Value":"192.0.2.1","Line":"默认","TTL":600}]}})";
  };
  std::vector<std::string> records;
  for (int i = 0; i < 18000; ++i) {
    records.push_back(R"({"RecordId":)" + std::to_string(1'600'000'000 + i) +
                      R"(,"Value":"198.18.0.1","Status":"ENABLE","UpdatedOn":"2024-03-01 12:00:00",)"
                      R"("Name":"home","Line":"默认","LineId":"0","Type":"A",)"
                      R"("Weight":null,"MonitorStatus":"","Remark":"record number )" +
                      std::to_string(i) + R"( of a listing in one reply","TTL":600,"MX":0,)"
                      R"("DefaultNS":false})");
  }
  const std::string cases[] = {listing(records),
                               listing(std::vector<std::string>(1'000'000, "{}"))};
  for (const std::string& body : cases) {
    SCOPED_TRACE(std::to_string(body.size()) + " bytes");
    world->api().SetZone("example.com", {MakeRecord("1", "home", "A", "192.0.2.1")});
    testing_support::Fault fault;
    fault.kind = testing_support::Fault::Kind::kBody;
    fault.body = body;
    fault.times = 0;
    world->api().InjectFault("DescribeRecordList", fault);
    Run({{"example.com", "home"}});
    EXPECT_EQ(Messages(1, 10s), std::vector<std::string>{FailedLine(kAddress, "home.example.com")});
    std::this_thread::sleep_for(1s);
    long peak = -1;
    std::ifstream status("/proc/" + std::to_string(vexal_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    std::printf("DescribeRecordList of %zu bytes: peak %ld KiB\n", body.size(), peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 32 * 1024);
    CheckNoSecretKey();
    vexal_.reset();
    world->api().ClearFaults();
    world->api().ClearRequests();
  }
}

// Two uplinks on API 3.0, each an interface of its own, one name on two
// lines (电信, 联通): each line's record is listed and brought to its
// uplink's address, and a change of one uplink, at its event, lists and
// updates its line's record alone. The routing socket's events start the pass: no 30-second tick is
// waited for.
TEST_F(Api3EndToEnd, TwoUplinksEachPublishedOnItsLine) {
  for (const char* name : {"ct0", "cu0"}) {
    const auto made = testing_support::AddInterface(name);
    ASSERT_TRUE(made) << made.error().text;
  }
  struct Cleanup {
    ~Cleanup() {
      for (const char* name : {"ct0", "cu0"}) {
        (void)testing_support::RunIp(std::string("link del ") + name);
      }
    }
  } cleanup;
  ASSERT_TRUE(testing_support::RunIp("addr add 203.0.113.7/24 dev ct0"));
  ASSERT_TRUE(testing_support::RunIp("addr add 198.51.100.9/24 dev cu0"));
  world->api().SetZone("example.com", {MakeRecord("40", "home", "A", "192.0.2.1"),
                                       MakeRecord("41", "home", "A", "192.0.2.1", "电信"),
                                       MakeRecord("42", "home", "A", "192.0.2.1", "联通")});
  using Kind = vexal::SourceConfig::Kind;
  Run({{.Domain = "example.com", .Prefix = "home", .Line = "电信",
        .Sources = {{Kind::kInterface, "ct0"}}},
       {.Domain = "example.com", .Prefix = "home", .Line = "联通",
        .Sources = {{Kind::kInterface, "cu0"}}}});
  std::vector<std::string> want = {UpdatedLine("203.0.113.7", "home.example.com"),
                                   UpdatedLine("198.51.100.9", "home.example.com")};
  ASSERT_EQ(Messages(2, 20s), want);
  EXPECT_EQ(Summaries(world->api().Requests()),
            (std::vector<std::string>{
                R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"A"})",
                R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":41,)"
                R"("RecordLine":"电信","Value":"203.0.113.7","Ttl":600})",
                R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":42,)"
                R"("RecordLine":"联通","Value":"198.51.100.9","Ttl":600})"}));
  world->api().ClearRequests();

  ASSERT_TRUE(testing_support::RunIp("addr add 192.0.2.70/24 dev ct0"));
  ASSERT_TRUE(testing_support::RunIp("addr del 203.0.113.7/24 dev ct0"));
  want.push_back(UpdatedLine("192.0.2.70", "home.example.com"));
  EXPECT_EQ(Messages(3, 10s), want);
  std::this_thread::sleep_for(1s);  // room for a request too many
  EXPECT_EQ(Summaries(world->api().Requests()),
            (std::vector<std::string>{
                R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"A"})",
                R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":41,)"
                R"("RecordLine":"电信","Value":"192.0.2.70","Ttl":600})"}));
  auto zone = world->api().Zones()["example.com"];
  ASSERT_EQ(zone.size(), 3u);
  EXPECT_EQ(zone[0].value("value", ""), "192.0.2.1");  // the default line's, left alone
  EXPECT_EQ(zone[1].value("value", ""), "192.0.2.70");
  EXPECT_EQ(zone[2].value("value", ""), "198.51.100.9");
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_EQ(Messages(4, 0ms).size(), 3u);
}

}  // namespace
