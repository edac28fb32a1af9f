// The kernel's routing socket for real, in a private network namespace:
// vexal reads the loopback interface, the addresses a test adds to it and
// takes away (with the kernel's own requests, sent through Query), and the
// events they cause, an overflow of them included.
#include <dirent.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "testing/netns.h"
#include "vexal/netlink.h"

namespace {

using std::chrono::milliseconds;
using testing_support::NetlinkAddress;
using testing_support::NetlinkBuilder;
using vexal::AddressEvent;
using vexal::InterfaceAddress;

// The descriptors the process has open.
int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

std::vector<std::string> Texts(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const InterfaceAddress& a : addresses) out.push_back(vexal::CanonicalIp(a.address));
  return out;
}

class KernelRtnetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto entered = testing_support::EnterPrivateNetwork();
    ASSERT_TRUE(entered.has_value()) << entered.error().text;
    const auto lo = vexal::ReadInterface(*nl_, "lo", false);
    ASSERT_TRUE(lo.has_value()) << lo.error().text;
    ASSERT_TRUE(lo->link.has_value());
    lo_ = lo->link->index;
  }

  // Adds (RTM_NEWADDR) or takes away (RTM_DELADDR) an address of lo, as
  // an administrator's tool would; the kernel must acknowledge it.
  void Change(uint16_t type, const NetlinkAddress& a) {
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    if (type == RTM_NEWADDR) flags |= NLM_F_CREATE | NLM_F_EXCL;
    const auto reply = nl_->Query(NetlinkBuilder(1).Flags(flags).Address(lo_, a, type).bytes());
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    nlmsghdr header;
    int err = -1;
    ASSERT_GE(reply->size(), sizeof header + sizeof err);
    std::memcpy(&header, reply->data(), sizeof header);
    std::memcpy(&err, reply->data() + NLMSG_HDRLEN, sizeof err);
    ASSERT_EQ(header.nlmsg_type, NLMSG_ERROR);
    ASSERT_EQ(err, 0) << std::strerror(-err) << " for " << a.address << a.local;
  }

  // The events that have come, read until none is left.
  std::vector<AddressEvent> DrainEvents(bool* overflow = nullptr) {
    std::vector<AddressEvent> out;
    for (;;) {
      const auto events = nl_->WaitEvents(milliseconds(0));
      EXPECT_TRUE(events.has_value()) << events.error().text;
      if (!events) return out;
      if (events->overflow && overflow != nullptr) *overflow = true;
      if (events->datagrams.empty() && !events->overflow) return out;
      for (const AddressEvent& e : vexal::ParseAddressEvents(events->datagrams)) out.push_back(e);
    }
  }

  std::unique_ptr<vexal::Rtnetlink> nl_ = vexal::NewKernelRtnetlink();
  uint32_t lo_ = 0;
};

TEST_F(KernelRtnetlinkTest, ReadsLoopback) {
  const int descriptors = OpenDescriptors();
  const auto v4 = vexal::ReadInterface(*nl_, "lo", false);
  ASSERT_TRUE(v4.has_value()) << v4.error().text;
  ASSERT_TRUE(v4->link.has_value());
  EXPECT_EQ(v4->link->index, lo_);
  EXPECT_EQ(v4->link->name, "lo");
  EXPECT_TRUE(v4->link->up);
  // The whole ifi_flags: up, operational, with carrier, and a loopback.
  constexpr uint32_t kUp = testing_support::kLinkWithCarrier;
  EXPECT_EQ(v4->link->flags & kUp, kUp) << std::hex << v4->link->flags;
  EXPECT_NE(v4->link->flags & IFF_LOOPBACK, 0u) << std::hex << v4->link->flags;
  ASSERT_EQ(Texts(v4->addresses), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(v4->addresses[0].index, lo_);
  EXPECT_EQ(v4->addresses[0].preferred, vexal::kForever);
  EXPECT_NE(v4->addresses[0].flags & IFA_F_PERMANENT, 0u);
  const vexal::Picked picked = vexal::PickIpv4(v4->addresses);
  EXPECT_FALSE(picked.address.has_value());
  EXPECT_EQ(picked.passed_over.size(), 1u);

  const auto v6 = vexal::ReadInterface(*nl_, "lo", true);
  ASSERT_TRUE(v6.has_value()) << v6.error().text;
  for (const InterfaceAddress& a : v6->addresses) EXPECT_TRUE(a.ipv6);

  const auto none = vexal::ReadInterface(*nl_, "vexal-none0", false);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->link.has_value());
  // A name too long for an interface: the kernel refuses the request.
  EXPECT_FALSE(vexal::ReadInterface(*nl_, std::string(40, 'x'), false).has_value());
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(KernelRtnetlinkTest, AddressesAddedAndTakenAwayWithTheirEvents) {
  DrainEvents();  // subscribes, and drops what came before
  ASSERT_NO_FATAL_FAILURE(Change(RTM_NEWADDR, {.local = "192.0.2.55"}));
  // The event is there at once: a long timeout is never waited out.
  const auto added = nl_->WaitEvents(milliseconds(10000));
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(vexal::ParseAddressEvents(added->datagrams), (std::vector<AddressEvent>{{false, lo_}}));
  const auto v4 = vexal::ReadInterface(*nl_, "lo", false);
  ASSERT_TRUE(v4.has_value()) << v4.error().text;
  EXPECT_EQ(Texts(v4->addresses), (std::vector<std::string>{"127.0.0.1", "192.0.2.55"}));
  EXPECT_EQ(vexal::CanonicalIp(*vexal::PickIpv4(v4->addresses).address), "192.0.2.55");

  const auto lo6 = vexal::ReadInterface(*nl_, "lo", true);
  ASSERT_TRUE(lo6.has_value()) << lo6.error().text;
  if (lo6->addresses.empty()) {
    GTEST_SKIP() << "no IPv6 on loopback";
  }
  // Lifetimes as the kernel keeps them, and the deprecated flag it sets for
  // a preferred lifetime of 0.
  ASSERT_NO_FATAL_FAILURE(
      Change(RTM_NEWADDR,
             {.local = "2001:db8::55", .all_flags = IFA_F_NODAD, .preferred = 0, .valid = 600}));
  ASSERT_NO_FATAL_FAILURE(
      Change(RTM_NEWADDR,
             {.local = "2001:db8::56", .all_flags = IFA_F_NODAD, .preferred = 300, .valid = 600}));
  ASSERT_NO_FATAL_FAILURE(Change(
      RTM_NEWADDR,
      {.local = "2001:db8::57", .all_flags = IFA_F_NODAD, .preferred = 3000, .valid = 6000}));
  const auto v6 = vexal::ReadInterface(*nl_, "lo", true);
  ASSERT_TRUE(v6.has_value()) << v6.error().text;
  bool seen_deprecated = false;
  for (const InterfaceAddress& a : v6->addresses) {
    if (vexal::CanonicalIp(a.address) != "2001:db8::55") continue;
    seen_deprecated = true;
    EXPECT_NE(a.flags & vexal::kAddrDeprecated, 0u);
    EXPECT_EQ(a.preferred, 0u);
    EXPECT_GT(a.valid, 500u);
    EXPECT_LE(a.valid, 600u);
  }
  EXPECT_TRUE(seen_deprecated);
  ASSERT_TRUE(vexal::PickIpv6(v6->addresses).has_value());
  EXPECT_EQ(vexal::CanonicalIp(*vexal::PickIpv6(v6->addresses)), "2001:db8::57");

  ASSERT_NO_FATAL_FAILURE(Change(RTM_DELADDR, {.local = "192.0.2.55"}));
  // The IPv6 additions and the IPv4 removal, in the kernel's time: it
  // announces an IPv6 address from a work queue of its own.
  bool seen_v4 = false, seen_v6 = false;
  for (int reads = 0; reads < 20 && !(seen_v4 && seen_v6); ++reads) {
    const auto events = nl_->WaitEvents(milliseconds(10000));
    ASSERT_TRUE(events.has_value()) << events.error().text;
    for (const AddressEvent& e : vexal::ParseAddressEvents(events->datagrams)) {
      EXPECT_EQ(e.index, lo_);
      EXPECT_FALSE(e.link) << "a change of an address announced as one of the link";
      // Only the IPv4 address was taken away.
      EXPECT_EQ(e.gone, !e.ipv6) << (e.ipv6 ? "IPv6" : "IPv4");
      (e.ipv6 ? seen_v6 : seen_v4) = true;
    }
  }
  EXPECT_TRUE(seen_v4);
  EXPECT_TRUE(seen_v6);
  const auto after = vexal::ReadInterface(*nl_, "lo", false);
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(Texts(after->addresses), std::vector<std::string>{"127.0.0.1"});
}

// The events of one interface, from its creation to its removal: the
// link's own events name it (its new name after a rename) and carry its
// flags (down, then up with carrier, the veth's peer being up), the last
// marks it gone; and bringing it down and up again, its IPv4 address
// kept, brings no IPv4 address event at all: only the link's event tells
// a watcher that the address is usable again. Each ip(8) command has
// ended, so the events it caused have come.
TEST_F(KernelRtnetlinkTest, LinkEventsFromCreationToRemoval) {
  DrainEvents();  // subscribes, and drops what came before
  const auto made = testing_support::AddInterface("vx0");
  ASSERT_TRUE(made) << made.error().text;
  const auto vx0 = vexal::ReadInterface(*nl_, "vx0", false);
  ASSERT_TRUE(vx0.has_value() && vx0->link.has_value());
  const uint32_t index = vx0->link->index;
  // The names of the link events of `index` among `events`, the flags of
  // the last, whether one was a removal, and whether there was an IPv4
  // address event of it.
  struct Seen {
    std::vector<std::string> names;
    uint32_t flags = 0;
    bool gone = false;
    bool ipv4 = false;
  };
  auto seen = [&](const std::vector<AddressEvent>& events) {
    Seen out;
    for (const AddressEvent& e : events) {
      if (e.index != index) continue;
      if (e.link) {
        out.names.push_back(e.name);
        out.flags = e.flags;
        out.gone = out.gone || e.gone;
      }
      if (!e.link && !e.ipv6) out.ipv4 = true;
    }
    return out;
  };
  auto ip = [](const std::string& args) {
    const auto done = testing_support::RunIp(args);
    ASSERT_TRUE(done) << done.error().text;
  };
  auto named_only = [](const Seen& s, const std::string& name) {
    return !s.names.empty() &&
           std::all_of(s.names.begin(), s.names.end(), [&](const auto& n) { return n == name; });
  };

  Seen created = seen(DrainEvents());
  EXPECT_TRUE(named_only(created, "vx0")) << ::testing::PrintToString(created.names);
  EXPECT_FALSE(created.gone);

  ASSERT_NO_FATAL_FAILURE(ip("addr add 192.0.2.60/24 dev vx0"));
  const Seen added = seen(DrainEvents());
  EXPECT_TRUE(added.ipv4);
  EXPECT_TRUE(added.names.empty()) << ::testing::PrintToString(added.names);

  for (const bool up : {false, true}) {
    const std::string command = up ? "link set vx0 up" : "link set vx0 down";
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(ip(command));
    const Seen s = seen(DrainEvents());
    EXPECT_TRUE(named_only(s, "vx0")) << ::testing::PrintToString(s.names);
    EXPECT_FALSE(s.ipv4);
    EXPECT_FALSE(s.gone);
    // IFF_RUNNING follows in an event of its own, perhaps after ip(8) has
    // ended; up and carrier come with the command.
    constexpr uint32_t kUpAndCarrier = vexal::kLinkUp | vexal::kLinkLowerUp;
    EXPECT_EQ(s.flags & kUpAndCarrier, up ? kUpAndCarrier : 0) << std::hex << s.flags;
    if (!up) {
      EXPECT_EQ(s.flags & vexal::kLinkRunning, 0u) << std::hex << s.flags;
    }
  }
  const auto up = vexal::ReadInterface(*nl_, "vx0", false);
  ASSERT_TRUE(up.has_value() && up->link.has_value());
  EXPECT_TRUE(up->link->up);
  EXPECT_EQ(Texts(up->addresses), std::vector<std::string>{"192.0.2.60"});

  ASSERT_NO_FATAL_FAILURE(ip("link set vx0 down"));
  DrainEvents();
  ASSERT_NO_FATAL_FAILURE(ip("link set vx0 name vx1"));
  const Seen renamed = seen(DrainEvents());
  EXPECT_TRUE(named_only(renamed, "vx1")) << ::testing::PrintToString(renamed.names);

  ASSERT_NO_FATAL_FAILURE(ip("link del vx1"));
  const Seen gone = seen(DrainEvents());
  EXPECT_TRUE(named_only(gone, "vx1")) << ::testing::PrintToString(gone.names);
  EXPECT_TRUE(gone.gone);
}

// A thousand addresses: their dump comes in many datagrams, and their
// events, not read in time, overflow the socket.
TEST_F(KernelRtnetlinkTest, ManyAddressesAndAnOverflow) {
  DrainEvents();  // subscribes, and drops what came before
  const int descriptors = OpenDescriptors();
  std::vector<std::string> want = {"127.0.0.1"};
  for (int i = 0; i < 1000; ++i) {
    const std::string address =
        "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_NO_FATAL_FAILURE(Change(RTM_NEWADDR, {.local = address}));
    want.push_back(address);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  const auto v4 = vexal::ReadInterface(*nl_, "lo", false);
  ASSERT_TRUE(v4.has_value()) << v4.error().text;
  // The kernel lists the secondary addresses of a subnet after every
  // primary one, so the order is its own.
  std::vector<std::string> got = Texts(v4->addresses);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  bool overflow = false;
  const std::vector<AddressEvent> events = DrainEvents(&overflow);
  EXPECT_TRUE(overflow);
  EXPECT_LT(events.size(), 1000u);
  // After the overflow, the socket carries on.
  ASSERT_NO_FATAL_FAILURE(Change(RTM_DELADDR, {.local = "198.18.0.1"}));
  const auto gone = nl_->WaitEvents(milliseconds(10000));
  ASSERT_TRUE(gone.has_value()) << gone.error().text;
  EXPECT_FALSE(gone->overflow);
  EXPECT_EQ(vexal::ParseAddressEvents(gone->datagrams),
            (std::vector<AddressEvent>{{.index = lo_, .gone = true}}));
}

}  // namespace
