// End-to-end runs of the shipped vexal binary with address sources in its
// configuration ("ipv4" and "ipv6" in [common]), in the private network of
// testing/world.h: a local interface that the test gives addresses to and
// takes them from with ip(8), read by the program over the kernel's routing
// socket, and the echo service behind it. Each run ends within seconds, well
// before the program's first 30-second tick: what happens after the first
// cycle is driven by the kernel's address and link events alone. Each test
// process gets its own world.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/netns.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "testing/world_environment.h"
#include "vexal/iptext.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::LogMessage;
using testing_support::MakeRecord;
using testing_support::RecordedRequest;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using SteadyTime = std::chrono::steady_clock::time_point;

World* world = nullptr;
std::string world_error;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing_support::WorldEnvironment(world, world_error));

// The interface the configurations name.
constexpr char kWan[] = "wan0";
// What the echo service answers: never the interface's address.
constexpr char kEchoAnswer[] = "198.51.100.200";

std::string PassedOverLine(const std::string& name, const std::string& address) {
  return "接口" + name + "的地址" + address + "不是公网地址，已跳过";
}

// Seconds with a fraction, for the figures printed.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class SourcesEndToEnd : public testing_support::WorldTest {
 protected:
  SourcesEndToEnd() : WorldTest(world, world_error, Echo6::kYes) {}

  void SetUpTest() override {
    world->echo().SetEchoText(kEchoAnswer);
    world->echo6().SetEchoText("2001:db8:ff::200");
    const auto made = testing_support::AddInterface(kWan);
    ASSERT_TRUE(made) << made.error().text;
  }

  void TearDownTest() override {
    vexal_.reset();
    if (world == nullptr) return;
    // Either end of a pair takes the other with it.
    for (const std::string& name : interfaces_) {
      (void)testing_support::RunIp("link del " + name);
    }
  }

  // ip(8) with `args`; a failure fails the test.
  static bool Ip(const std::string& args) {
    const auto done = testing_support::RunIp(args);
    EXPECT_TRUE(done) << done.error().text;
    return done.has_value();
  }

  void Run(const std::vector<DomainConfig>& hosts, const World::Sources& sources) {
    const std::string config = world->WriteConfig(hosts, sources);
    vexal_ = std::make_unique<ChildProcess>(testing_support::CommandLine(
        testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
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

  // The provider's requests to `path`.
  static std::vector<RecordedRequest> To(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : world->api().Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // The first request to `path` whose body holds `text`, once there is one
  // (waiting at most `limit`); nullptr when none came.
  static std::unique_ptr<RecordedRequest> Await(const std::string& path,
                                                const std::string& text,
                                                std::chrono::milliseconds limit) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& r : To(path)) {
        if (r.body.find(text) != std::string::npos) return std::make_unique<RecordedRequest>(r);
      }
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The interfaces to take away at the end (kWan and any a test adds).
  std::vector<std::string> interfaces_ = {kWan};
  std::unique_ptr<ChildProcess> vexal_;
};

// A generous bound on the time from a change of the interface to the
// update it causes: the kernel's event makes it come within about a second;
// a program that waited for its next 30-second tick would take over 20 s
// (every change here is made within seconds of the start).
constexpr auto kEventBound = 10s;

// The first cycle takes the interface's public address: no echo service
// is asked, not even as a fallback.
TEST_F(SourcesEndToEnd, FirstPublicationFromTheInterfaceAsksNoEcho) {
  ASSERT_TRUE(Ip("addr add 203.0.113.7/24 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}}, {.ipv4 = "interface:wan0"});

  EXPECT_EQ(Messages(1, 15s),
            std::vector<std::string>{UpdatedLine("203.0.113.7", "home.example.com")});
  const auto ddns = To("/Record.Ddns");
  ASSERT_EQ(ddns.size(), 1u);
  EXPECT_NE(ddns[0].body.find("&record_id=11&"), std::string::npos) << ddns[0].body;
  EXPECT_NE(ddns[0].body.find("&value=203.0.113.7"), std::string::npos) << ddns[0].body;
  std::this_thread::sleep_for(1s);  // a late lookup would show by now
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(world->echo6().Requests().empty());
  EXPECT_EQ(Messages(2, 0ms).size(), 1u);
  EXPECT_TRUE(vexal_->Running());
}

// A new address on the interface is published at its kernel event, not at
// the next tick; events that change nothing send nothing and write nothing.
TEST_F(SourcesEndToEnd, ChangeIsPublishedAtItsEvent) {
  ASSERT_TRUE(Ip("addr add 203.0.113.7/24 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}}, {.ipv4 = "interface:wan0"});
  std::vector<std::string> want = {UpdatedLine("203.0.113.7", "home.example.com")};
  ASSERT_EQ(Messages(1, 15s), want);

  // A second public address after the first, and away again: the kernel's
  // order keeps the first in front; each event's pass finds it unchanged.
  world->api().ClearRequests();
  ASSERT_TRUE(Ip("addr add 192.0.2.77/24 dev wan0"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(Ip("addr del 192.0.2.77/24 dev wan0"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Messages(2, 0ms), want);
  EXPECT_TRUE(world->api().Requests().empty());

  // The provider hands out a new address and takes the old one away.
  const SteadyTime changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("addr add 198.51.100.9/24 dev wan0"));
  ASSERT_TRUE(Ip("addr del 203.0.113.7/24 dev wan0"));
  const auto update = Await("/Record.Ddns", "&value=198.51.100.9", kEventBound);
  ASSERT_NE(update, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  std::printf("from the change to the update request: %.3f s\n",
              Seconds(update->received - changed));
  EXPECT_LT(update->received - changed, kEventBound);
  want.push_back(UpdatedLine("198.51.100.9", "home.example.com"));
  EXPECT_EQ(Messages(2, 5s), want);
  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[1].path, "/Record.Ddns");
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// The address changes twice while DNSPod takes its time over the update of
// the first change: the passes of those events find the host in the hands
// of the first, which sends the last address as soon as DNSPod has
// answered, without a second listing and without the address in between.
TEST_F(SourcesEndToEnd, ChangesDuringASlowUpdateArePublishedWhenItEnds) {
  ASSERT_TRUE(Ip("addr add 203.0.113.7/24 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}}, {.ipv4 = "interface:wan0"});
  std::vector<std::string> want = {UpdatedLine("203.0.113.7", "home.example.com")};
  ASSERT_EQ(Messages(1, 15s), want);
  world->api().ClearRequests();

  constexpr auto kSlow = 3s;
  testing_support::Fault slow;
  slow.kind = testing_support::Fault::Kind::kDelay;
  slow.delay = kSlow;
  world->api().InjectFault("/Record.Ddns", slow);  // the next update only
  ASSERT_TRUE(Ip("addr add 198.51.100.9/24 dev wan0"));
  ASSERT_TRUE(Ip("addr del 203.0.113.7/24 dev wan0"));
  const auto held = Await("/Record.Ddns", "&value=198.51.100.9", kEventBound);
  ASSERT_NE(held, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  // Two more changes while DNSPod holds the answer, each its own burst.
  ASSERT_TRUE(Ip("addr add 203.0.113.50/24 dev wan0"));
  ASSERT_TRUE(Ip("addr del 198.51.100.9/24 dev wan0"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(Ip("addr add 192.0.2.60/24 dev wan0"));
  ASSERT_TRUE(Ip("addr del 203.0.113.50/24 dev wan0"));
  ASSERT_LT(std::chrono::steady_clock::now(), held->received + kSlow)
      << "the changes came after DNSPod's answer";

  const auto again = Await("/Record.Ddns", "&value=192.0.2.60", kEventBound + kSlow);
  ASSERT_NE(again, nullptr) << "the last address was not published";
  const SteadyTime answered = held->received + kSlow;
  std::printf("from DNSPod's answer to the update with the last address: %.3f s\n",
              Seconds(again->received - answered));
  EXPECT_LT(again->received - answered, kEventBound);
  want.push_back(UpdatedLine("198.51.100.9", "home.example.com"));
  want.push_back(UpdatedLine("192.0.2.60", "home.example.com"));
  EXPECT_EQ(Messages(3, 5s), want);
  std::this_thread::sleep_for(1s);  // an update too many would show by now
  std::vector<std::string> sent;
  for (const auto& r : world->api().Requests()) sent.push_back(r.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"/Record.List", "/Record.Ddns", "/Record.Ddns"}));
  EXPECT_EQ(Messages(4, 0ms), want);
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// A LAN host with a host ID follows a new prefix: the provider renumbers
// (the new prefix added, the old one deprecated), and both the router's own
// AAAA record and the host's (the new prefix with its host ID) are brought
// to it at the event.
TEST_F(SourcesEndToEnd, HostIdFollowsANewPrefix) {
  ASSERT_TRUE(Ip("-6 addr add 2001:db8:1::5/64 dev wan0 nodad"));
  world->api().SetZone("example.com",
                       {MakeRecord("31", "router", "AAAA", "2001:db8::1", "默认", "120"),
                        MakeRecord("32", "nas", "AAAA", "2001:db8::2", "默认", "300")});
  Run({{"example.com", "router", vexal::RecordType::kAAAA},
       {"example.com", "nas", vexal::RecordType::kAAAA, vexal::ParseIp("::1234")}},
      {.ipv6 = "interface:wan0"});
  std::vector<std::string> want = {UpdatedLine("2001:db8:1::5", "router.example.com"),
                                   UpdatedLine("2001:db8:1::1234", "nas.example.com")};
  ASSERT_EQ(Messages(2, 15s), want);
  auto zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0]["value"], "2001:db8:1::5");
  EXPECT_EQ(zone[1]["value"], "2001:db8:1::1234");
  EXPECT_EQ(zone[1]["ttl"], "300");

  world->api().ClearRequests();
  const SteadyTime changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("-6 addr add 2001:db8:2::5/64 dev wan0 nodad"));
  ASSERT_TRUE(Ip("-6 addr change 2001:db8:1::5/64 dev wan0 nodad preferred_lft 0"));
  const auto update = Await("/Record.Modify", "&value=2001%3Adb8%3A2%3A%3A1234", kEventBound);
  ASSERT_NE(update, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  std::printf("from the new prefix to the host ID's update request: %.3f s\n",
              Seconds(update->received - changed));
  EXPECT_LT(update->received - changed, kEventBound);
  EXPECT_NE(update->body.find("&record_id=32&"), std::string::npos) << update->body;
  EXPECT_NE(update->body.find("&ttl=300&"), std::string::npos) << update->body;
  want.push_back(UpdatedLine("2001:db8:2::5", "router.example.com"));
  want.push_back(UpdatedLine("2001:db8:2::1234", "nas.example.com"));
  EXPECT_EQ(Messages(4, 5s), want);
  zone = world->api().Zones()["example.com"];
  EXPECT_EQ(zone[0]["value"], "2001:db8:2::5");
  EXPECT_EQ(zone[1]["value"], "2001:db8:2::1234");
  EXPECT_TRUE(world->echo6().Requests().empty());
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// Behind carrier-grade NAT the interface holds no public address: the echo
// service after it in the list is asked, and its address published. The
// passed-over address is named once: a later pass (at an event) names only
// the address that is new.
TEST_F(SourcesEndToEnd, CarrierGradeNatFallsBackToTheEcho) {
  ASSERT_TRUE(Ip("addr add 100.64.1.2/10 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}},
      {.ipv4 = std::string("interface:wan0 ") + testing_support::kEchoUrl});
  std::vector<std::string> want = {PassedOverLine(kWan, "100.64.1.2"),
                                   "接口wan0没有可用的IPv4地址",
                                   UpdatedLine(kEchoAnswer, "home.example.com")};
  EXPECT_EQ(Messages(3, 15s), want);
  EXPECT_EQ(world->echo().Requests().size(), 1u);
  EXPECT_EQ(To("/Record.Ddns").size(), 1u);

  // One more address of the carrier's: the event's pass asks the echo
  // service again, finds its address unchanged and writes only the new
  // address's line.
  world->api().ClearRequests();
  ASSERT_TRUE(Ip("addr add 100.64.1.3/10 dev wan0"));
  const SteadyTime deadline = std::chrono::steady_clock::now() + kEventBound;
  while (world->echo().Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(world->echo().Requests().size(), 2u) << "the event started no pass";
  std::this_thread::sleep_for(1s);
  want.push_back(PassedOverLine(kWan, "100.64.1.3"));
  EXPECT_EQ(Messages(5, 0ms), want);
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// The link's events that change none of its state (a wireless link sends
// one for each scan; here a new alias, MTU and queue length, each an
// RTM_NEWLINK with the same flags) start no pass: the echo service behind
// the interface is not asked again. Taking the link down does start one.
TEST_F(SourcesEndToEnd, LinkEventsThatChangeNothingAskNoEcho) {
  ASSERT_TRUE(Ip("addr add 100.64.1.2/10 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}},
      {.ipv4 = std::string("interface:wan0 ") + testing_support::kEchoUrl});
  std::vector<std::string> want = {PassedOverLine(kWan, "100.64.1.2"),
                                   "接口wan0没有可用的IPv4地址",
                                   UpdatedLine(kEchoAnswer, "home.example.com")};
  ASSERT_EQ(Messages(3, 15s), want);
  ASSERT_EQ(world->echo().Requests().size(), 1u);

  for (const char* change : {"alias scan1", "mtu 1400", "txqueuelen 500", "alias scan2"}) {
    ASSERT_TRUE(Ip(std::string("link set wan0 ") + change));
  }
  std::this_thread::sleep_for(1s);  // a pass would have asked by now
  EXPECT_EQ(world->echo().Requests().size(), 1u) << "a link event that changed nothing";

  // The interface's line comes first, then the echo service is asked.
  ASSERT_TRUE(Ip("link set wan0 down"));
  want.push_back("接口wan0未启用");
  EXPECT_EQ(Messages(4, kEventBound), want);
  const SteadyTime deadline = std::chrono::steady_clock::now() + kEventBound;
  while (world->echo().Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(world->echo().Requests().size(), 2u);
  EXPECT_TRUE(vexal_->Running());
}

// An interface that does not exist yet (a PPPoE link before it dials): one
// line, nothing published, the same name followed when it appears; its
// first address is published at its event.
TEST_F(SourcesEndToEnd, MissingInterfaceIsFollowedWhenItAppears) {
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}}, {.ipv4 = "interface:wan1"});
  std::vector<std::string> want = {"接口wan1不存在"};
  ASSERT_EQ(Messages(1, 15s), want);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Messages(2, 0ms), want);
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(world->echo().Requests().empty());

  interfaces_.push_back("wan1");
  const SteadyTime appeared = std::chrono::steady_clock::now();
  const auto made = testing_support::AddInterface("wan1");
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_TRUE(Ip("addr add 203.0.113.70/24 dev wan1"));
  const auto update = Await("/Record.Ddns", "&value=203.0.113.70", kEventBound);
  ASSERT_NE(update, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  std::printf("from the new interface to the update request: %.3f s\n",
              Seconds(update->received - appeared));
  EXPECT_LT(update->received - appeared, kEventBound);
  want.push_back(UpdatedLine("203.0.113.70", "home.example.com"));
  EXPECT_EQ(Messages(2, 5s), want);
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// An interface configured as ifupdown's static method does it: the address
// set while the link is down, then the link brought up. IPv4 announces no
// address event for that; the link's own event starts the pass, well before
// the next tick. The link going down again (no event of IPv4 either) is
// noticed the same way, and sends nothing.
TEST_F(SourcesEndToEnd, InterfaceBroughtUpAfterItsAddress) {
  ASSERT_TRUE(Ip("link set wan0 down"));
  ASSERT_TRUE(Ip("addr add 203.0.113.7/24 dev wan0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  Run({{"example.com", "home"}}, {.ipv4 = "interface:wan0"});
  std::vector<std::string> want = {"接口wan0未启用"};
  ASSERT_EQ(Messages(1, 15s), want);
  EXPECT_TRUE(world->api().Requests().empty());

  const SteadyTime raised = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("link set wan0 up"));
  const auto update = Await("/Record.Ddns", "&value=203.0.113.7", kEventBound);
  ASSERT_NE(update, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  std::printf("from the link brought up to the update request: %.3f s\n",
              Seconds(update->received - raised));
  EXPECT_LT(update->received - raised, kEventBound);
  want.push_back(UpdatedLine("203.0.113.7", "home.example.com"));
  EXPECT_EQ(Messages(2, 5s), want);

  world->api().ClearRequests();
  const SteadyTime lowered = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("link set wan0 down"));
  want.push_back("接口wan0未启用");
  EXPECT_EQ(Messages(3, kEventBound), want);
  std::printf("from the link taken down to its line: %.3f s\n",
              Seconds(std::chrono::steady_clock::now() - lowered));
  std::this_thread::sleep_for(1s);  // a late request would show by now
  EXPECT_EQ(Messages(4, 0ms), want);
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// An interface with private, unique-local and deprecated addresses only:
// nothing is published and nobody is asked; each address passed over is
// named once, and so is each family's lack of an address, however many
// events follow.
TEST_F(SourcesEndToEnd, NothingUsableOnTheInterface) {
  ASSERT_TRUE(Ip("addr add 10.0.0.2/8 dev wan0"));
  ASSERT_TRUE(Ip("addr add 192.168.1.2/24 dev wan0"));
  ASSERT_TRUE(Ip("-6 addr add fd00::2/64 dev wan0 nodad"));
  ASSERT_TRUE(Ip("-6 addr add 2001:db8:5::2/64 dev wan0 nodad preferred_lft 0"));
  world->api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                       MakeRecord("12", "home", "AAAA", "2001:db8::1")});
  Run({{"example.com", "home"}, {"example.com", "home", vexal::RecordType::kAAAA}},
      {.ipv4 = "interface:wan0", .ipv6 = "interface:wan0"});
  std::vector<std::string> want = {PassedOverLine(kWan, "10.0.0.2"),
                                   PassedOverLine(kWan, "192.168.1.2"),
                                   "接口wan0没有可用的IPv4地址", "接口wan0没有可用的IPv6地址"};
  EXPECT_EQ(Messages(4, 15s), want);

  // Events of both families, each starting a pass of its family.
  ASSERT_TRUE(Ip("addr add 172.16.0.2/12 dev wan0"));
  ASSERT_TRUE(Ip("-6 addr add fd00::3/64 dev wan0 nodad"));
  want.push_back(PassedOverLine(kWan, "172.16.0.2"));
  EXPECT_EQ(Messages(5, kEventBound), want);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Messages(6, 0ms), want);
  EXPECT_TRUE(world->api().Requests().empty());
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(world->echo6().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

// Two uplinks, each an interface of its own, one name on two DNSPod lines
// (电信 on the first uplink, 联通 on the second): the first cycle publishes
// each uplink's address on its line, the zone listed once, and no echo
// service is asked (no host uses the family's sources). A change of one
// uplink, at its event, updates its line's record alone.
TEST_F(SourcesEndToEnd, TwoUplinksEachPublishedOnItsLine) {
  constexpr char kCu[] = "cu0";
  const auto made = testing_support::AddInterface(kCu);
  ASSERT_TRUE(made) << made.error().text;
  interfaces_.push_back(kCu);
  ASSERT_TRUE(Ip("addr add 203.0.113.7/24 dev wan0"));
  ASSERT_TRUE(Ip("addr add 198.51.100.9/24 dev cu0"));
  world->api().SetZone("example.com", {MakeRecord("10", "home", "A", "192.0.2.1"),
                                       MakeRecord("11", "home", "A", "192.0.2.1", "电信"),
                                       MakeRecord("12", "home", "A", "192.0.2.1", "联通")});
  using Kind = vexal::SourceConfig::Kind;
  Run({{.Domain = "example.com", .Prefix = "home", .Line = "电信",
        .Sources = {{Kind::kInterface, kWan}}},
       {.Domain = "example.com", .Prefix = "home", .Line = "联通",
        .Sources = {{Kind::kInterface, kCu}}}},
      {});
  std::vector<std::string> want = {UpdatedLine("203.0.113.7", "home.example.com"),
                                   UpdatedLine("198.51.100.9", "home.example.com")};
  ASSERT_EQ(Messages(2, 15s), want);
  EXPECT_EQ(To("/Record.List").size(), 1u);
  const auto ddns = To("/Record.Ddns");
  ASSERT_EQ(ddns.size(), 2u);
  EXPECT_NE(ddns[0].body.find("&record_id=11&"), std::string::npos) << ddns[0].body;
  EXPECT_NE(ddns[0].body.find("&value=203.0.113.7"), std::string::npos) << ddns[0].body;
  EXPECT_NE(ddns[1].body.find("&record_id=12&"), std::string::npos) << ddns[1].body;
  EXPECT_NE(ddns[1].body.find("&value=198.51.100.9"), std::string::npos) << ddns[1].body;
  world->api().ClearRequests();

  // The second uplink redials to a new address (of another subnet: the
  // kernel takes the secondary addresses of a subnet away with its first).
  const SteadyTime changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("addr add 192.0.2.60/24 dev cu0"));
  ASSERT_TRUE(Ip("addr del 198.51.100.9/24 dev cu0"));
  const auto update = Await("/Record.Ddns", "&value=192.0.2.60", kEventBound);
  ASSERT_NE(update, nullptr) << "no update within " << Seconds(kEventBound) << " s";
  std::printf("from the uplink's change to its host's update: %.3f s\n",
              Seconds(update->received - changed));
  std::this_thread::sleep_for(1s);  // room for a request too many
  want.push_back(UpdatedLine("192.0.2.60", "home.example.com"));
  EXPECT_EQ(Messages(4, 0ms), want);
  const auto requests = world->api().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[1].path, "/Record.Ddns");
  EXPECT_NE(requests[1].body.find("&record_id=12&"), std::string::npos) << requests[1].body;
  const auto zone = world->api().Zones()["example.com"];
  ASSERT_EQ(zone.size(), 3u);
  EXPECT_EQ(zone[0].value("value", ""), "192.0.2.1");  // the default line's, left alone
  EXPECT_EQ(zone[1].value("value", ""), "203.0.113.7");
  EXPECT_EQ(zone[1].value("line", ""), "电信");
  EXPECT_EQ(zone[2].value("value", ""), "192.0.2.60");
  EXPECT_EQ(zone[2].value("line", ""), "联通");
  EXPECT_TRUE(world->echo().Requests().empty());
  EXPECT_TRUE(vexal_->Running());
}

}  // namespace
