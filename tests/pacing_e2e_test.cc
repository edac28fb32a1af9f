// How the shipped vexal binary paces its requests to DNSPod, over real
// time: a rejected token, a host without a record and a slow provider,
// each watched for the first four cycles (about 100 s) in a private network
// with the stand-ins (testing/world.h). Each test runs in a process of its
// own, with its own world; they spend their time waiting, so CTest may run
// them all at once.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/doubles.h"
#include "testing/log_lines.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::DecodeForm;
using testing_support::FailedLine;
using testing_support::HoldLine;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::RecordedRequest;
using testing_support::UnchangedLine;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using Messages = std::vector<std::string>;

constexpr char kAddress[] = "198.51.100.7";
// Cycles start at 0, 30, 60 and 90 s; by then the fourth has had time to
// write its lines.
constexpr auto kFourCycles = 100s;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

// The value of the form field `name` in `request`'s body.
std::string FieldOf(const RecordedRequest& request, const std::string& name) {
  for (const auto& [n, value] : DecodeForm(request.body)) {
    if (n == name) return value;
  }
  return "";
}

class Pacing : public testing_support::WorldTest {
 protected:
  Pacing() : WorldTest(world, world_error, Echo6::kNo) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kAddress);
  }

  void TearDownTest() override { vexal_.reset(); }

  void Run(const std::vector<DomainConfig>& hosts) {
    const std::string config = world->WriteConfig(hosts);
    start_ = std::chrono::steady_clock::now();
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
    ASSERT_TRUE(vexal_->started());
  }

  // The log messages once there are `count`, or all there are when
  // `since_start` has passed since the launch.
  Messages Wait(size_t count, std::chrono::milliseconds since_start) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start_ + since_start - std::chrono::steady_clock::now());
    Messages out;
    for (const auto& line : vexal_->WaitForStderrLines(count, std::max(left, 0ms))) {
      out.push_back(LogMessage(line));
    }
    return out;
  }
  // All the messages once `since_start` has passed since the launch.
  Messages At(std::chrono::milliseconds since_start) {
    std::this_thread::sleep_until(start_ + since_start);
    return Wait(0, 0ms);
  }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
  }

  std::unique_ptr<ChildProcess> vexal_;
  std::chrono::steady_clock::time_point start_;
};

// DNSPod refuses the token: the first request is the only one. Every host
// of the first cycle gets its failure line, the hold line follows the
// first; the cycles after look the address up and write nothing.
TEST_F(Pacing, RejectedTokenMakesOneRequest) {
  world->api().SetZone("example.com", {MakeRecord("11", "a", "A", "192.0.2.1"),
                                       MakeRecord("12", "b", "A", "192.0.2.1"),
                                       MakeRecord("13", "c", "A", "192.0.2.1")});
  world->api().SetZone("example.net", {MakeRecord("21", "d", "A", "192.0.2.1"),
                                       MakeRecord("22", "e", "A", "192.0.2.1")});
  world->api().SetToken("420042,ffffffffffffffffffffffffffffffff");
  Run({{"example.com", "a"},
       {"example.com", "b"},
       {"example.com", "c"},
       {"example.net", "d"},
       {"example.net", "e"}});
  const Messages want = {FailedLine(kAddress, "a.example.com"), HoldLine("-1", 5),
                         FailedLine(kAddress, "b.example.com"),
                         FailedLine(kAddress, "c.example.com"),
                         FailedLine(kAddress, "d.example.net"),
                         FailedLine(kAddress, "e.example.net")};
  EXPECT_EQ(Wait(want.size(), 20s), want);
  EXPECT_EQ(At(kFourCycles), want);

  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(FieldOf(requests[0], "domain"), "example.com");
  EXPECT_EQ(world->echo().Requests().size(), 4u);  // every cycle looked
  EXPECT_TRUE(vexal_->Running());
}

// A host whose record is missing is tried at the first, second and fourth
// cycle (1, then 2 cycles later); the other host is updated once.
TEST_F(Pacing, HostWithoutRecordBacksOff) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  world->api().SetZone("example.net", {MakeRecord("21", "www", "A", "192.0.2.2")});
  Run({{"example.com", "home"}, {"example.net", "ghost"}});

  const Messages first = {UpdatedLine(kAddress, "home.example.com"),
                          FailedLine(kAddress, "ghost.example.net")};
  EXPECT_EQ(Wait(2, 20s), first);
  Messages want = first;
  want.push_back(FailedLine(kAddress, "ghost.example.net"));
  EXPECT_EQ(Wait(3, 50s), want);  // the cycle at 30 s
  // The cycle at 60 s passes over the host: its next line comes from the
  // cycle at 90 s.
  want.push_back(FailedLine(kAddress, "ghost.example.net"));
  EXPECT_EQ(Wait(4, kFourCycles + 10s), want);
  EXPECT_GE(Elapsed(), 88s);
  EXPECT_EQ(At(kFourCycles), want);

  std::map<std::string, int> lists;
  for (const auto& r : world->api().Requests()) {
    if (r.path == "/Record.List") ++lists[FieldOf(r, "domain")];
  }
  EXPECT_EQ(lists["example.net"], 3);
  EXPECT_EQ(lists["example.com"], 1);
  EXPECT_EQ(world->echo().Requests().size(), 4u);
  EXPECT_TRUE(vexal_->Running());
}

// A listing that DNSPod never answers within the 10-second limit backs off
// as a refused one does: tried by the cycles at 0, 30 and 90 s, not by the
// one at 60 s, each try failing at the limit.
TEST_F(Pacing, ListingThatAlwaysTimesOutBacksOff) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  testing_support::Fault silent;
  silent.kind = testing_support::Fault::Kind::kDelay;
  silent.delay = 15s;
  silent.times = 0;  // every request
  world->api().InjectFault("/Record.List", silent);
  Run({{"example.com", "home"}});

  Messages want = {FailedLine(kAddress, "home.example.com")};
  EXPECT_EQ(Wait(1, 20s), want);
  want.push_back(FailedLine(kAddress, "home.example.com"));
  EXPECT_EQ(Wait(2, 50s), want);  // the cycle at 30 s
  want.push_back(FailedLine(kAddress, "home.example.com"));
  EXPECT_EQ(Wait(3, kFourCycles + 10s), want);
  EXPECT_GE(Elapsed(), 98s) << "the cycle at 60 s tried the host";
  std::vector<long long> lists;
  for (const auto& r : world->api().Requests()) {
    if (r.path == "/Record.List") {
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(r.received - start_);
      lists.push_back(at.count());
    }
  }
  EXPECT_EQ(lists, (std::vector<long long>{0, 30, 90}));
  EXPECT_EQ(world->echo().Requests().size(), 4u);
  EXPECT_TRUE(vexal_->Running());
}

// Every answer of DNSPod takes 5 s, so the first cycle (eight hosts in two
// zones: two listings and eight updates) runs past the second cycle's
// start. The
// second cycle passes over the hosts the first is working on: each record
// is updated once, and each host has one line.
TEST_F(Pacing, SlowProviderUpdatesEachHostOnce) {
  std::vector<DomainConfig> hosts;
  std::vector<testing_support::Json> com, net;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "h" + std::to_string(i);
    auto& zone = i % 2 ? net : com;
    zone.push_back(MakeRecord(std::to_string(100 + i), name, "A", "192.0.2.1"));
    hosts.push_back({i % 2 ? "example.net" : "example.com", name});
  }
  world->api().SetZone("example.com", com);
  world->api().SetZone("example.net", net);
  testing_support::Fault slow;
  slow.kind = testing_support::Fault::Kind::kDelay;
  slow.delay = 5s;
  slow.times = 0;  // every request
  world->api().InjectFault("/Record.List", slow);
  world->api().InjectFault("/Record.Ddns", slow);
  Run(hosts);

  Messages want;
  for (const auto& h : hosts) want.push_back(UpdatedLine(kAddress, h.Prefix + "." + h.Domain));
  EXPECT_EQ(Wait(want.size(), 70s), want);
  EXPECT_GE(Elapsed(), 40s) << "the first cycle did not overlap the second";
  want.push_back(UnchangedLine(kAddress));  // at 60 s
  want.push_back(UnchangedLine(kAddress));  // at 90 s
  EXPECT_EQ(Wait(want.size(), kFourCycles + 10s), want);

  std::map<std::string, int> updates;
  for (const auto& r : world->api().Requests()) {
    if (r.path == "/Record.Ddns") {
      ++updates[FieldOf(r, "sub_domain") + "." + FieldOf(r, "domain")];
      EXPECT_EQ(FieldOf(r, "value"), kAddress);
    }
  }
  EXPECT_EQ(updates.size(), hosts.size());
  for (const auto& [host, count] : updates) EXPECT_EQ(count, 1) << host;
  EXPECT_EQ(world->echo().Requests().size(), 4u);  // the second cycle looked, too
  EXPECT_TRUE(vexal_->Running());
}

}  // namespace
