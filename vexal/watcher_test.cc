#include "vexal/watcher.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

TEST_F(WatcherTest, ReadFailureEndsTheWatch) {
  nl_.FailEvents("EPERM");
  const Error error = watcher_.Run();
  EXPECT_EQ(error.text, "EPERM");
  EXPECT_TRUE(kicks_.empty());
}

}  // namespace
}  // namespace vexal
