#include "vexal/watcher.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "testing/doubles.h"

namespace vexal {
namespace {

using testing_support::FakeClock;
using testing_support::FakeRtnetlink;

constexpr FamilySet kA = FamilyBit(RecordType::kA);
constexpr FamilySet kAAAA = FamilyBit(RecordType::kAAAA);

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    nl_.SetLink("lo", 1);
    nl_.SetLink("br-lan", 3);
    nl_.SetLink("wan", 4);
  }

  FakeRtnetlink nl_;
  FakeClock clock_;
  std::vector<FamilySet> kicks_;
  AddressWatcher watcher_{nl_, clock_, {{"wan", kA}, {"br-lan", kAAAA}},
                          [this](FamilySet set) { kicks_.push_back(set); }};
};

// One burst, however many messages, starts one pass over the families it
// touched; events of other interfaces and of the other family touch none.
TEST_F(WatcherTest, BurstStartsOnePass) {
  struct Event {
    bool ipv6;
    uint32_t index;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    int steps;  // the bursts: a batch that touches nothing is one alone
    std::vector<FamilySet> kicks;
  };
  const Case cases[] = {
      {"one IPv4 address on wan", {{false, 4}}, 1, {kA}},
      {"a redial: gone, then two new", {{false, 4}, {false, 4}, {false, 4}}, 1, {kA}},
      {"both families at once", {{false, 4}, {false, 1}, {true, 3}}, 1, {kA | kAAAA}},
      {"another interface only", {{false, 1}, {true, 1}}, 2, {}},
      {"the family nobody reads there", {{true, 4}, {false, 3}}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kicks_.clear();
    for (const Event& e : c.events) nl_.PushAddressEvent(e.ipv6, e.index);
    const size_t before = nl_.waits().size();
    for (int k = 0; k < c.steps; ++k) ASSERT_TRUE(watcher_.Step().has_value());
    EXPECT_EQ(kicks_, c.kicks);
    // A burst's first batch is waited for without a limit, each further
    // one within kSettle of the one before, until a quiet wait ends it.
    const auto waits = nl_.waits();
    EXPECT_EQ(waits[before], std::nullopt);
    if (c.steps == 1) {
      ASSERT_EQ(waits.size() - before, c.events.size() + 1);
      for (size_t k = before + 1; k < waits.size(); ++k) {
        EXPECT_EQ(waits[k], std::optional<std::chrono::milliseconds>(kSettle)) << k;
      }
    }
  }
}

TEST_F(WatcherTest, OverflowPassesOverEveryWatchedFamily) {
  nl_.PushOverflow();
  ASSERT_TRUE(watcher_.Step().has_value());
  EXPECT_EQ(kicks_, std::vector<FamilySet>{kA | kAAAA});
}

// A PPPoE link that comes back is a new interface with a new index: the
// watcher asks the kernel for the names again, once per batch, and follows
// the new one.
TEST_F(WatcherTest, FollowsAnInterfaceThatComesBackWithANewIndex) {
  nl_.PushAddressEvent(false, 4);
  ASSERT_TRUE(watcher_.Step().has_value());
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));

  nl_.RemoveLink("wan");
  nl_.SetLink("wan", 12);
  nl_.PushAddressEvent(false, 12);
  ASSERT_TRUE(watcher_.Step().has_value());
  EXPECT_EQ(kicks_, (std::vector<FamilySet>{kA, kA}));
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));

  // Known indexes cost no query.
  nl_.PushAddressEvent(false, 12);
  ASSERT_TRUE(watcher_.Step().has_value());
  EXPECT_TRUE(nl_.TakeQueries().empty());
}

// Following the interfaces of the configuration in force: the watched set
// is asked for at each burst, so that an interface a re-read adds is
// followed from its next event on, and one it drops no longer starts a
// pass; an unchanged set costs no query.
TEST_F(WatcherTest, FollowsTheInterfacesInForceAtEachBurst) {
  AddressWatcher::Watched watched = {{"wan", kA}};
  int asked = 0;
  AddressWatcher watcher(nl_, clock_, [&] {
    ++asked;
    return watched;
  }, [this](FamilySet set) { kicks_.push_back(set); });
  nl_.PushAddressEvent(true, 3);  // br-lan, not followed yet
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicks_, std::vector<FamilySet>{});
  nl_.TakeQueries();

  watched = {{"wan", kA}, {"br-lan", kAAAA}};  // re-read while waiting
  nl_.PushAddressEvent(true, 3);
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicks_, std::vector<FamilySet>{kAAAA});
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));

  watched = {{"br-lan", kAAAA}};
  nl_.PushAddressEvent(false, 4);  // wan, no longer followed: touches nothing
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicks_, (std::vector<FamilySet>{kAAAA}));
  nl_.PushAddressEvent(true, 3);
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicks_, (std::vector<FamilySet>{kAAAA, kAAAA}));
  nl_.TakeQueries();
  nl_.PushOverflow();
  ASSERT_TRUE(watcher.Step().has_value());
  EXPECT_EQ(kicks_, (std::vector<FamilySet>{kAAAA, kAAAA, kAAAA}));
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{});
  EXPECT_EQ(asked, 1 + 2 * 5);  // at construction, then twice a step
}

// A link event touches every family that reads its interface, merged into
// the burst like an address event, when it changes something that
// matters: the link brought up or down, its carrier gained or lost
// (IFF_UP, IFF_LOWER_UP, IFF_RUNNING), the interface gone or made again.
// The same flags again (a wireless link's scans) or a change of another
// flag kick nothing; the flags are compared with the kernel's answer when
// the names were resolved, then with the link's last event; after an
// overflow they are unknown, and the next event counts. The link's own
// name says whose it is, so the links of interfaces nobody watches (a
// container's, a wireless one's frequent messages) kick nothing and ask
// the kernel nothing; only a link event without a name, of an index not
// seen, asks again for the watched names. The rows run in order, on one
// watcher: each starts from what the rows before it left.
TEST_F(WatcherTest, LinkEventsTouchEveryFamilyOfTheirInterfaceWhenItsStateChanges) {
  constexpr uint32_t kUp = kLinkUp, kCarrier = kLinkUp | kLinkLowerUp;
  constexpr uint32_t kRunning = testing_support::kLinkWithCarrier;
  struct Event {
    uint32_t index = 0;
    std::string name{};  // "": a link message without IFLA_IFNAME
    uint32_t flags = kRunning;
    bool gone = false;
    std::optional<bool> address_ipv6{};  // set: an address event instead
    bool overflow = false;               // an overflow instead
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    FamilySet kick;  // 0: none, and each event is a burst of its own
    std::vector<std::string> queries{};
  };
  const std::vector<std::string> resolve = {"link wan", "link br-lan"};
  const Case cases[] = {
      {"wan up (down when resolved)", {{4, "wan"}}, kA | kAAAA},
      {"wan up again and again, as a wireless link's scans",
       {{4, "wan"}, {4, "wan"}, {4, "wan"}},
       0},
      {"another flag of wan's (IFF_PROMISC)", {{4, "wan", kRunning | IFF_PROMISC}}, 0},
      {"wan loses its carrier", {{4, "wan", kUp}}, kA | kAAAA},
      {"wan gets it back, not yet operational", {{4, "wan", kCarrier}}, kA | kAAAA},
      {"wan operational", {{4, "wan", kRunning}}, kA | kAAAA},
      {"wan down", {{4, "wan", 0}}, kA | kAAAA},
      {"wan down again", {{4, "wan", 0}}, 0},
      {"wan brought up: up with carrier, then operational, in one burst",
       {{4, "wan", kCarrier}, {4, "wan", kRunning}},
       kA | kAAAA},
      {"br-lan up, as when resolved", {{3, "br-lan"}}, 0},
      {"br-lan down: only the family that reads it", {{3, "br-lan", 0}}, kAAAA},
      {"br-lan's link and wan's IPv4 address in one burst",
       {{3, "br-lan"}, {.index = 4, .address_ipv6 = false}},
       kA | kAAAA},
      {"wan's IPv4 address and br-lan's unchanged link in one burst",
       {{.index = 4, .address_ipv6 = false}, {3, "br-lan"}},
       kA},
      {"wan's link without a name, unchanged: no name to tell a rename by", {{4, ""}}, kA | kAAAA},
      {"other interfaces' links",
       {{1, "lo"}, {20, "veth7", kRunning, true}, {21, "wlan0", 0}},
       0},
      {"a link without a name, of an index not seen", {{30, ""}}, 0, resolve},
      {"an overflow", {{.overflow = true}}, kA | kAAAA},
      {"wan unchanged after an overflow: counts", {{4, "wan"}}, kA | kAAAA},
      {"br-lan unchanged after an overflow: counts", {{3, "br-lan"}}, kAAAA},
      {"wan unchanged once more", {{4, "wan"}}, 0},
      {"wan down", {{4, "wan", 0}}, kA | kAAAA},
      {"wan gone, its flags as they were", {{4, "wan", 0, true}}, kA | kAAAA},
      {"wan made again, down", {{4, "wan", 0}}, kA | kAAAA},
      {"wan up", {{4, "wan"}}, kA | kAAAA},
  };
  nl_.SetLink("wan", 4, false);
  AddressWatcher watcher(nl_, clock_, AddressWatcher::Watched{{"wan", kA | kAAAA}, {"br-lan", kAAAA}},
                         [this](FamilySet set) { kicks_.push_back(set); });
  nl_.PushAddressEvent(false, 4);  // resolves the names, once
  ASSERT_TRUE(watcher.Step().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kicks_.clear();
    nl_.TakeQueries();
    for (const Event& e : c.events) {
      if (e.overflow) {
        nl_.PushOverflow();
      } else if (e.address_ipv6) {
        nl_.PushAddressEvent(*e.address_ipv6, e.index);
      } else if (!e.name.empty()) {
        nl_.PushLinkEvent(e.index, e.name, e.flags, e.gone);
      } else {
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = static_cast<int>(e.index);
        info.ifi_flags = e.flags;
        nl_.PushEvents({testing_support::NetlinkBuilder()
                            .Message(RTM_NEWLINK, std::string(reinterpret_cast<const char*>(&info),
                                                              sizeof info))
                            .Take(),
                        false});
      }
    }
    const size_t steps = c.kick != 0 ? 1 : c.events.size();
    for (size_t k = 0; k < steps; ++k) ASSERT_TRUE(watcher.Step().has_value());
    EXPECT_EQ(kicks_, c.kick != 0 ? std::vector<FamilySet>{c.kick} : std::vector<FamilySet>{});
    EXPECT_EQ(nl_.TakeQueries(), c.queries);
  }
}

// The names asked again while events are still unread (for an address
// event of an index not seen): the kernel's answer may show a change whose
// link event comes after it. An interface followed already keeps the
// flags of its events, so that event still counts; one found only now, at
// an index not followed, has unknown flags, so that its next event counts
// too (its creation, say, read after the answer that lists it).
TEST_F(WatcherTest, ResolvingAgainKeepsTheFlagsOfTheEventsRead) {
  nl_.PushAddressEvent(false, 4);  // resolves: wan and br-lan up
  ASSERT_TRUE(watcher_.Step().has_value());
  kicks_.clear();
  nl_.TakeQueries();
  auto step = [&](auto push) {
    push();
    EXPECT_TRUE(watcher_.Step().has_value());
    return std::exchange(kicks_, {});
  };
  const std::vector<FamilySet> none = {};

  nl_.SetLink("wan", 4, false);
  nl_.RemoveLink("br-lan");
  nl_.SetLink("br-lan", 15, false);
  EXPECT_EQ(step([&] { nl_.PushAddressEvent(false, 30); }), none);
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(4, "wan", 0); }), std::vector<FamilySet>{kA});
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(15, "br-lan", 0); }), std::vector<FamilySet>{kAAAA});
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(15, "br-lan", 0); }), none);
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(4, "wan", 0); }), none);
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{});
}

// An interface removed and made again (a PPPoE link after a redial), or a
// watched name taken by another interface, is followed to its new index
// from its link event, with no query; an interface renamed away is no
// longer followed, and its rename touches the families that read its old
// name.
TEST_F(WatcherTest, FollowsAWatchedNameFromItsLinkEvents) {
  nl_.PushAddressEvent(false, 4);
  ASSERT_TRUE(watcher_.Step().has_value());
  nl_.TakeQueries();
  kicks_.clear();
  auto step = [&](auto push) {
    push();
    EXPECT_TRUE(watcher_.Step().has_value());
    return std::exchange(kicks_, {});
  };
  const std::vector<FamilySet> a = {kA}, none = {};

  nl_.RemoveLink("wan");
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(4, "wan", 0, true); }), a);
  nl_.SetLink("wan", 12);
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(12, "wan"); }), a);
  EXPECT_EQ(step([&] { nl_.PushAddressEvent(false, 12); }), a);
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{});

  // Renamed away: the event touches wan's family, after which the index is
  // another interface's, unknown (its address event asks the names again).
  nl_.RemoveLink("wan");
  nl_.SetLink("wan-old", 12);
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(12, "wan-old"); }), a);
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{});
  EXPECT_EQ(step([&] { nl_.PushAddressEvent(false, 12); }), none);
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));

  // Another interface renamed to wan.
  nl_.RemoveLink("eth9");
  nl_.SetLink("wan", 21);
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(21, "wan"); }), a);
  EXPECT_EQ(step([&] { nl_.PushAddressEvent(false, 21); }), a);
  EXPECT_EQ(step([&] { nl_.PushAddressEvent(false, 12); }), none);
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link wan", "link br-lan"}));
}

// Started before the interfaces are first read, the watcher has
// subscribed and taken their flags, so a link brought up before its first
// Step (its thread slow to start) is a change; left to its first Step, the
// flags it would take already show the link up, and the change would pass
// unseen. Subscribing comes first: no change falls between the two.
TEST_F(WatcherTest, StartedBeforeTheFirstReadMissesNoChange) {
  nl_.SetLink("wan", 4, false);
  ASSERT_TRUE(watcher_.Start().has_value());
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"subscribe", "link wan", "link br-lan"}));
  nl_.SetLink("wan", 4);
  nl_.PushLinkEvent(4, "wan");
  ASSERT_TRUE(watcher_.Step().has_value());
  EXPECT_EQ(kicks_, std::vector<FamilySet>{kA});
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{});  // asks nothing again

  FakeRtnetlink failing;
  failing.FailEvents("EPERM");
  AddressWatcher unsubscribed(failing, clock_, AddressWatcher::Watched{{"wan", kA}},
                              [](FamilySet) {});
  const Status started = unsubscribed.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, "EPERM");
}

TEST_F(WatcherTest, ReadFailureEndsTheWatch) {
  nl_.FailEvents("EPERM");
  const Error error = watcher_.Run();
  EXPECT_EQ(error.text, "EPERM");
  EXPECT_TRUE(kicks_.empty());
}

// Groups of both families on one interface, and two groups on another: an
// address event kicks the groups of its own family there, a link event
// every group that reads the interface, an overflow every watched group.
TEST(WatcherGroupsTest, EventsKickTheGroupsOfTheirFamily) {
  FakeRtnetlink nl;
  nl.SetLink("ct", 5);
  nl.SetLink("cu", 6);
  FakeClock clock;
  const FamilySet ct_a = GroupBit(RecordType::kA, 3);
  const FamilySet ct_aaaa = GroupBit(RecordType::kAAAA, 2);
  const FamilySet cu = GroupBit(RecordType::kA, 1) | GroupBit(RecordType::kA, 7);
  std::vector<FamilySet> kicks;
  AddressWatcher watcher(nl, clock, {{"ct", ct_a | ct_aaaa}, {"cu", cu}},
                         [&](FamilySet set) { kicks.push_back(set); });
  const struct {
    const char* what;
    std::function<void()> push;
    FamilySet kick;  // 0: none
  } cases[] = {
      {"IPv4 on ct", [&] { nl.PushAddressEvent(false, 5); }, ct_a},
      {"IPv6 on ct", [&] { nl.PushAddressEvent(true, 5); }, ct_aaaa},
      {"IPv4 on cu", [&] { nl.PushAddressEvent(false, 6); }, cu},
      {"IPv6 on cu: no AAAA group reads it", [&] { nl.PushAddressEvent(true, 6); }, 0},
      {"ct goes down", [&] { nl.PushLinkEvent(5, "ct", 0); }, ct_a | ct_aaaa},
      {"overflow", [&] { nl.PushOverflow(); }, ct_a | ct_aaaa | cu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kicks.clear();
    c.push();
    ASSERT_TRUE(watcher.Step().has_value());
    EXPECT_EQ(kicks, c.kick == 0 ? std::vector<FamilySet>{} : std::vector<FamilySet>{c.kick});
  }
}

}  // namespace
}  // namespace vexal
