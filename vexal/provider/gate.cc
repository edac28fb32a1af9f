/*
 * Limits how many requests run at once and turns new ones away while a hold is on. Enter takes a
 * slot, sleeps until one is freed, or gives up on a hold; Leave returns the slot, records what the
 * reply showed and wakes the sleepers. Both work under the ledger's mutex, so gates sharing a
 * ledger see each other's requests and refusals.
 */
#include "vexal/provider/gate.h"

#include <algorithm>
#include <utility>

namespace vexal {

ProviderStatus OnHoldFailure() { return ProviderFailure(FailureKind::kOnHold, "on hold"); }

Admission::Admission(Admission&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }

Admission::~Admission() {
  if (gate_ != nullptr) gate_->Leave(Reply::kNone, "");
}

std::optional<HoldStart> Admission::Leave(Reply reply, std::string_view code) {
  RequestGate* gate = gate_;
  // Cleared first, so the destructor does not leave again and lower the counts twice.
  gate_ = nullptr;
  return gate->Leave(reply, code);
}

const std::vector<Clock::time_point>& RefusalLedger::recent(Clock::time_point now) {
  // The list is oldest first, so the first recent entry ends the stale ones; one exactly
  // kRefusalWindow old is dropped.
  const auto old = std::ranges::find_if(
      refusals, [now](Clock::time_point at) { return now - at < kRefusalWindow; });
  refusals.erase(refusals.begin(), old);
  return refusals;
}

RequestGate::RequestGate(Clock& clock, std::shared_ptr<RefusalLedger> ledger)
    : clock_(clock),
      ledger_(ledger != nullptr ? std::move(ledger) : std::make_shared<RefusalLedger>()) {}

Admission RequestGate::Admit() { return Admission(Enter() ? this : nullptr); }

bool RequestGate::ownHold(Clock::time_point now) const {
  return hold_until_ && now < *hold_until_;
}

std::chrono::nanoseconds RequestGate::heldFor(Clock::time_point now) {
  std::chrono::nanoseconds left{0};
  if (ownHold(now)) left = *hold_until_ - now;
  const std::vector<Clock::time_point>& recent = ledger_->recent(now);
  // With refusals at minutes 0 and 3, the first one decides: free at minute 5, so 2 minutes are
  // left at minute 3.
  if (recent.size() >= static_cast<size_t>(kMaxRefused)) {
    // Until enough of them are old that one more may come.
    const Clock::time_point free_at = recent[recent.size() - kMaxRefused] + kRefusalWindow;
    left = std::max<std::chrono::nanoseconds>(left, free_at - now);
  }
  return left;
}

bool RequestGate::OnHold() {
  MutexLock lock(ledger_->mu);
  return heldFor(clock_.Now()).count() > 0;
}

std::optional<std::chrono::nanoseconds> RequestGate::HoldLeft() {
  MutexLock lock(ledger_->mu);
  const std::chrono::nanoseconds left = heldFor(clock_.Now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

int RequestGate::Waiting() {
  MutexLock lock(ledger_->mu);
  return waiting_;
}

bool RequestGate::Enter() {
  MutexLock lock(ledger_->mu);
  for (;;) {
    const Clock::time_point now = clock_.Now();
    if (heldFor(now).count() > 0) return false;
    const int risked = ledger_->in_flight + static_cast<int>(ledger_->recent(now).size());
    // Each request in flight counts as a possible refusal: one recent refusal plus one request
    // elsewhere makes 2, and even an idle gate waits.
    if (in_flight_ < (proven_ ? kMaxInFlight : 1) && risked < kMaxRefused) {
      ++in_flight_;
      ++ledger_->in_flight;
      return true;
    }
    // Not held, so a request is in flight (this gate's or another's): it
    // ends within the transport's time limit and then calls Leave, which
    // wakes this wait.
    ++waiting_;
    ledger_->slot_freed.Wait(ledger_->mu);
    --waiting_;
  }
}

std::optional<HoldStart> RequestGate::Leave(Reply reply, std::string_view code) {
  std::optional<HoldStart> began;
  {
    MutexLock lock(ledger_->mu);
    const Clock::time_point now = clock_.Now();
    --in_flight_;
    --ledger_->in_flight;
    if (reply == Reply::kSuccess) {
      next_hold_ = kFirstHold;
      // A reply to a request sent before the hold began proves nothing
      // about the credentials after it.
      if (!ownHold(now)) proven_ = true;
    } else if (reply == Reply::kHold) {
      // Recorded even during this gate's own hold, because the other gates count it too.
      ledger_->refusals.push_back(now);
      if (!ownHold(now)) {
        began = HoldStart{std::string(code), next_hold_};
        hold_until_ = now + next_hold_;
        // Doubled only after use, so holds in a row last 5, 10, 20, 40, then 60 minutes.
        next_hold_ = std::min(next_hold_ * 2, kLongestHold);
        proven_ = false;
      }
    }
  }
  // Wakes all, since a single wake could reach a gate still at its own limit.
  ledger_->slot_freed.NotifyAll();
  return began;
}

}  // namespace vexal
