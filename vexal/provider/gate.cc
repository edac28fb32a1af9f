#include "vexal/provider/gate.h"

#include <algorithm>

namespace vexal {

ProviderStatus OnHoldFailure() { return ProviderFailure(FailureKind::kOnHold, "on hold"); }

Admission::Admission(Admission&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }

Admission::~Admission() {
  if (gate_ != nullptr) gate_->Leave(Reply::kNone, "");
}

std::optional<HoldStart> Admission::Leave(Reply reply, std::string_view code) {
  RequestGate* gate = gate_;
  gate_ = nullptr;
  return gate->Leave(reply, code);
}

RequestGate::RequestGate(Clock& clock) : clock_(clock) {}

Admission RequestGate::Admit() { return Admission(Enter() ? this : nullptr); }

bool RequestGate::onHoldLocked() {
  return hold_until_ && clock_.Now() < *hold_until_;
}

bool RequestGate::OnHold() {
  std::lock_guard lock(mu_);
  return onHoldLocked();
}

std::optional<std::chrono::nanoseconds> RequestGate::HoldLeft() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_.Now();
  if (!hold_until_ || now >= *hold_until_) return std::nullopt;
  return *hold_until_ - now;
}

int RequestGate::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool RequestGate::Enter() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (onHoldLocked()) return false;
    if (in_flight_ < (proven_ ? kMaxInFlight : 1)) {
      ++in_flight_;
      return true;
    }
    // Every admitted request ends within the transport's time limit and
    // then calls Leave, which wakes this wait.
    ++waiting_;
    slot_freed_.wait(lock);
    --waiting_;
  }
}

std::optional<HoldStart> RequestGate::Leave(Reply reply, std::string_view code) {
  std::optional<HoldStart> began;
  {
    std::lock_guard lock(mu_);
    --in_flight_;
    if (reply == Reply::kSuccess) {
      next_hold_ = kFirstHold;
      // A reply to a request sent before the hold began proves nothing
      // about the credentials after it.
      if (!onHoldLocked()) proven_ = true;
    } else if (reply == Reply::kHold && !onHoldLocked()) {
      began = HoldStart{std::string(code), next_hold_};
      hold_until_ = clock_.Now() + next_hold_;
      next_hold_ = std::min(next_hold_ * 2, kLongestHold);
      proven_ = false;
    }
  }
  slot_freed_.notify_all();
  return began;
}

}  // namespace vexal
