#include "vexal/watcher.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/rtnetlink.h>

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

// A link event (up, down, gone) touches every family that reads its
// interface, merged into the burst like an address event. The link's own
// name says whose it is, so the links of interfaces nobody watches (a
// container's, a wireless one's frequent messages) kick nothing and ask
// the kernel nothing; only a link event without a name, of an index not
// seen, asks again for the watched names.
TEST_F(WatcherTest, LinkEventsTouchEveryFamilyOfTheirInterface) {
  struct Event {
    uint32_t index;
    std::string name{};  // "": a link message without IFLA_IFNAME
    bool up = true;
    bool gone = false;
    std::optional<bool> address_ipv6{};  // set: an address event instead
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    FamilySet kick;  // 0: none, and each event is a burst of its own
    std::vector<std::string> queries{};
  };
  const std::vector<std::string> resolve = {"link wan", "link br-lan"};
  const Case cases[] = {
      {"wan up", {{4, "wan"}}, kA | kAAAA},
      {"wan down", {{4, "wan", false}}, kA | kAAAA},
      {"wan gone", {{4, "wan", false, true}}, kA | kAAAA},
      {"br-lan up: only the family that reads it", {{3, "br-lan"}}, kAAAA},
      {"br-lan's link and wan's IPv4 address in one burst",
       {{3, "br-lan"}, {.index = 4, .address_ipv6 = false}},
       kA | kAAAA},
      {"wan's link without a name", {{4, ""}}, kA | kAAAA},
      {"other interfaces' links", {{1, "lo"}, {20, "veth7", true, true}, {21, "wlan0", false}}, 0},
      {"a link without a name, of an index not seen", {{30, ""}}, 0, resolve},
  };
  AddressWatcher watcher(nl_, clock_, AddressWatcher::Watched{{"wan", kA | kAAAA}, {"br-lan", kAAAA}},
                         [this](FamilySet set) { kicks_.push_back(set); });
  nl_.PushAddressEvent(false, 4);  // resolves the names, once
  ASSERT_TRUE(watcher.Step().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kicks_.clear();
    nl_.TakeQueries();
    for (const Event& e : c.events) {
      if (e.address_ipv6) {
        nl_.PushAddressEvent(*e.address_ipv6, e.index);
      } else if (!e.name.empty()) {
        nl_.PushLinkEvent(e.index, e.name, e.up, e.gone);
      } else {
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = static_cast<int>(e.index);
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
  EXPECT_EQ(step([&] { nl_.PushLinkEvent(4, "wan", false, true); }), a);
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

TEST_F(WatcherTest, ReadFailureEndsTheWatch) {
  nl_.FailEvents("EPERM");
  const Error error = watcher_.Run();
  EXPECT_EQ(error.text, "EPERM");
  EXPECT_TRUE(kicks_.empty());
}

}  // namespace
}  // namespace vexal
