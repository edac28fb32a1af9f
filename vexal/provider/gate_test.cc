// The scoped admission of the request gate: an admitted request leaves the
// gate exactly once, whichever way it ends.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/provider/gate.h"

namespace vexal {
namespace {

using testing_support::Eventually;
using testing_support::FakeClock;

// With `held` in flight on an unproven gate (one slot), whether another
// caller has to wait: it is then let in by `release`, and leaves at once.
template <typename Release>
bool NextWaitsUntil(RequestGate& gate, Release release) {
  std::atomic<int> next{-1};
  std::thread caller([&] {
    Admission a = gate.Admit();
    next = a ? 1 : 0;
  });
  const bool waited = Eventually([&] { return gate.Waiting() == 1; });
  if (waited) {
    EXPECT_EQ(next.load(), -1);
  }
  release();
  caller.join();
  EXPECT_EQ(next.load(), 1);
  return waited;
}

TEST(AdmissionTest, LeavesOnceWhicheverWayItEnds) {
  FakeClock clock;
  RequestGate gate(clock);

  // Dropped without Leave: the slot is freed, as "no reply" (which proves
  // nothing: the limit stays at one).
  std::optional<Admission> dropped = gate.Admit();
  ASSERT_TRUE(*dropped);
  EXPECT_TRUE(NextWaitsUntil(gate, [&] { dropped.reset(); }));

  // Left by an exception on its way out.
  std::optional<Admission> held = gate.Admit();
  ASSERT_TRUE(*held);
  EXPECT_TRUE(NextWaitsUntil(gate, [&] {
    try {
      Admission inner = std::move(*held);
      held.reset();  // moved from: leaves nothing
      throw std::runtime_error("exchange failed");
    } catch (const std::runtime_error&) {
    }
  }));

  // Left by Leave, and not again when dropped: the one slot is still taken
  // by the next request.
  {
    Admission left = gate.Admit();
    ASSERT_TRUE(left);
    EXPECT_EQ(left.Leave(Admission::Reply::kOther, "3"), std::nullopt);
    EXPECT_FALSE(left);
  }
  std::optional<Admission> one = gate.Admit();
  ASSERT_TRUE(*one);
  EXPECT_TRUE(NextWaitsUntil(gate, [&] { one.reset(); }));
}

TEST(AdmissionTest, NoneOnHold) {
  FakeClock clock;
  RequestGate gate(clock);
  {
    Admission a = gate.Admit();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Leave(Admission::Reply::kHold, "-1"),
              (HoldStart{"-1", std::chrono::minutes(5)}));
  }
  Admission refused = gate.Admit();
  EXPECT_FALSE(refused);
  clock.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(gate.Admit());
}

}  // namespace
}  // namespace vexal
