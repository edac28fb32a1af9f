// End-to-end runs of the shipped vexal binary with a host whose record is
// missing on its line and made by vexal, while the provider's listing lags
// behind the create (as DNSPod's does, by about 30 s; longer here): one
// record is made, and every later cycle updates it by its id; and a create
// the provider refuses, tried with the usual back-off. On the form API and
// on API 3.0, in the private network of testing/world.h. Each run waits
// through four or five of the program's 30-second cycles ("waits").

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::RecordedRequest;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using vexal::RecordType;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

// The five cycles' addresses: each cycle has a new one, so each lists.
const std::vector<std::string> kAddresses = {"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                             "198.51.100.4", "198.51.100.5"};

// "<path or X-TC-Action> <body>" of each request.
std::vector<std::string> Summaries(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    out.push_back((r.path == "/" ? r.Header("X-TC-Action") : r.path) + " " + r.body);
  }
  return out;
}

class RecordsEndToEnd : public testing_support::WorldTest {
 protected:
  RecordsEndToEnd() : WorldTest(world, world_error, Echo6::kNo) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kAddresses[0]);
    // home has an A record on the default line only; the host wants one on
    // 电信. The listing leaves a made record out for 100 s: the cycles at
    // 30, 60 and 90 s do not see it, the one at 120 s does.
    world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
    world->api().SetListingLag(100s);
    host_.Line = "电信";
    host_.Create = true;
  }
  void TearDownTest() override { vexal_.reset(); }

  // Runs the program on `config` through five cycles, each at the next
  // address; every one is the host's success line.
  void FiveCycles(const std::string& config) {
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
    ASSERT_TRUE(vexal_->started());
    std::vector<std::string> want;
    for (size_t k = 0; k < kAddresses.size(); ++k) {
      want.push_back(UpdatedLine(kAddresses[k], "home.example.com"));
      std::vector<std::string> got;
      for (const auto& line : vexal_->WaitForStderrLines(k + 1, k == 0 ? 20s : 40s)) {
        got.push_back(LogMessage(line));
      }
      ASSERT_EQ(got, want);
      if (k + 1 < kAddresses.size()) world->echo().SetEchoText(kAddresses[k + 1]);
    }
    // One record made, on its line, at the last address; the default
    // line's record untouched.
    const nlohmann::ordered_json zone = world->api().Zones()["example.com"];
    ASSERT_EQ(zone.size(), 2u) << zone.dump();
    EXPECT_EQ(zone[0].value("value", ""), "192.0.2.1");
    EXPECT_EQ(zone[1].value("id", ""), "1000000");
    EXPECT_EQ(zone[1].value("line", ""), "电信");
    EXPECT_EQ(zone[1].value("value", ""), kAddresses.back());
    EXPECT_TRUE(vexal_->Running());
  }

  DomainConfig host_{"example.com", "home", RecordType::kA, {}};
  std::unique_ptr<ChildProcess> vexal_;
};

TEST_F(RecordsEndToEnd, FormApiCreatesOnceThroughALaggingListing) {
  FiveCycles(world->WriteConfig({host_}));
  const std::string token = "format=json&login_token=420042%2C0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string list = "/Record.List domain=example.com&" + token;
  const auto ddns = [&](const std::string& value) {
    return "/Record.Ddns domain=example.com&" + token +
           "&record_id=1000000&record_line=%E7%94%B5%E4%BF%A1&sub_domain=home&value=" + value;
  };
  EXPECT_EQ(Summaries(world->api().Requests()),
            (std::vector<std::string>{
                list,
                "/Record.Create domain=example.com&" + token +
                    "&record_line=%E7%94%B5%E4%BF%A1&record_type=A&sub_domain=home"
                    "&value=198.51.100.1",
                list, ddns("198.51.100.2"),  // the listing lags: the kept id
                list, ddns("198.51.100.3"),  // the listing lags
                list, ddns("198.51.100.4"),  // the listing lags
                list, ddns("198.51.100.5"),  // listed at last
            }));
}

TEST_F(RecordsEndToEnd, Api3CreatesOnceThroughALaggingListing) {
  FiveCycles(world->WriteApi3Config({host_}, {}));
  const std::string list =
      R"(DescribeRecordList {"Domain":"example.com","Subdomain":"home","RecordType":"A"})";
  const auto modify = [](const std::string& value, const std::string& ttl) {
    return R"(ModifyDynamicDNS {"Domain":"example.com","SubDomain":"home","RecordId":1000000,)"
           R"("RecordLine":"电信","Value":")" +
           value + "\"" + ttl + "}";
  };
  EXPECT_EQ(Summaries(world->api().Requests()),
            (std::vector<std::string>{
                list,
                R"(CreateRecord {"Domain":"example.com","SubDomain":"home","RecordType":"A",)"
                R"("RecordLine":"电信","Value":"198.51.100.1"})",
                // The listing lags: the kept id, its TTL unknown (the zone's).
                list, modify("198.51.100.2", ""),
                list, modify("198.51.100.3", ""),
                list, modify("198.51.100.4", ""),
                // Listed at last, with its TTL.
                list, modify("198.51.100.5", R"(,"Ttl":600)"),
            }));
}

// A create the provider refuses (a line the zone's plan lacks): the host
// fails with the usual back-off at one address, tried in cycles 1, 2 and 4
// of four; never a create loop, and nothing made.
TEST_F(RecordsEndToEnd, ARefusedCreateBacksOff) {
  host_.Line = "教育网";
  vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
      testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", world->WriteConfig({host_})}));
  ASSERT_TRUE(vexal_->started());
  // Cycles 1 and 2 fail; cycle 3 waits (no line); cycle 4 fails. Cycle 4
  // ends about 90 s after the start.
  std::vector<std::string> got;
  for (const auto& line : vexal_->WaitForStderrLines(3, 120s)) got.push_back(LogMessage(line));
  const std::string failed = testing_support::FailedLine(kAddresses[0], "home.example.com");
  EXPECT_EQ(got, (std::vector<std::string>{failed, failed, failed}));
  size_t creates = 0;
  for (const auto& r : world->api().Requests()) creates += r.path == "/Record.Create";
  EXPECT_EQ(creates, 3u);
  EXPECT_EQ(world->api().Zones()["example.com"].size(), 1u);
  EXPECT_EQ(world->echo().Requests().size(), 4u);  // four cycles ran
  EXPECT_TRUE(vexal_->Running());
}

}  // namespace
