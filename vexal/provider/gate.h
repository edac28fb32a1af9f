// What every provider client shares: the gate its requests pass (at most a
// few in flight, none while the account is held), the largest reply it
// takes, and how far a listing pages.
#ifndef VEXAL_PROVIDER_GATE_H_
#define VEXAL_PROVIDER_GATE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "vexal/clock.h"
#include "vexal/provider/provider.h"

namespace vexal {

// The largest API reply taken. A full Record.List reply of 3,000 records
// (the most one unpaged listing holds) measures about 1.0 MB: 996,298 bytes
// with every field DNSPod sends and a 40-byte remark per record. 16 MiB
// leaves room for long names and remarks and still bounds what a broken or
// hostile peer can make the client hold (and decode, and cache).
inline constexpr size_t kApiReplyLimit = 16 * 1024 * 1024;

// A listing larger than one reply is asked for page by page, kListPage
// records at a time, up to kMaxListPages requests for one listing in all. A
// zone beyond that lists its first kMaxListPages * kListPage records, and a
// host beyond them is "record not found", as a reply that lied about its
// count would make it.
inline constexpr int kListPage = 3000;
inline constexpr int kMaxListPages = 10;

// The first hold lasts kFirstHold; each further hold in a row twice as long
// as the one before, at most kLongestHold. Any successful reply starts the
// row afresh.
inline constexpr std::chrono::minutes kFirstHold{5};
inline constexpr std::chrono::minutes kLongestHold{60};

// Requests to the provider in flight at once: at most kMaxInFlight, and
// only one while the credentials are unproven (from the start, and again
// after every hold, until a successful reply). With no new request once a
// hold has begun, this bounds the refused logins: at most two when a hold
// begins (the one that began it and one already in flight), one when a hold
// ends (the single probe), so never more than two in any 5 minutes.
inline constexpr int kMaxInFlight = 2;

// The failure of a call made while the client is on hold: "on hold"
// (kOnHold), nothing sent.
ProviderStatus OnHoldFailure();

class RequestGate;

// One request admitted by a gate (RequestGate::Admit), or none (false)
// when the client was on hold. An admitted request leaves the gate exactly
// once: by Leave with what came back, or, when it is dropped without that
// (an error path, an exception), as "no reply". Movable, not copyable; not
// thread-safe (one request, one thread).
class Admission {
 public:
  // What came back for an admitted request.
  enum class Reply {
    kNone,     // no reply (transport error)
    kSuccess,  // a reply that proves the credentials
    kHold,     // a reply that holds the client
    kOther,    // any other reply
  };

  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&&) = delete;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // Whether the request was admitted (and has not left yet).
  explicit operator bool() const { return gate_ != nullptr; }

  // Ends the admitted request with `reply` (see RequestGate::Leave);
  // returns the hold it began, with `code`. Must be admitted.
  std::optional<HoldStart> Leave(Reply reply, std::string_view code);

 private:
  friend class RequestGate;
  explicit Admission(RequestGate* gate) : gate_(gate) {}
  RequestGate* gate_;  // nullptr: not admitted, or left
};

// Admits a client's requests and keeps its hold. Thread-safe: mu_ guards
// every field; it is never held across an exchange.
class RequestGate {
 public:
  using Reply = Admission::Reply;

  // `clock` must outlive the gate.
  explicit RequestGate(Clock& clock);

  // Waits until a request may be in flight (see kMaxInFlight) and admits
  // it; an Admission that is false, at once or on waking, when the client
  // is on hold: no request may start then. The admission must not outlive
  // the gate.
  Admission Admit();

  // The two halves of Admit, for those who keep the count themselves:
  // Enter waits as Admit does and returns whether the request was admitted;
  // after true, exactly one Leave must follow. Leave ends an admitted
  // request: a kHold reply begins a hold unless one is on already (a reply
  // to a request sent before it began), and the new hold is returned, with
  // `code`; kSuccess ends the doubling and proves the credentials.
  bool Enter();
  std::optional<HoldStart> Leave(Reply reply, std::string_view code);

  // Whether the client is on hold now.
  bool OnHold();

  // How long the hold still lasts; nullopt when none is on.
  std::optional<std::chrono::nanoseconds> HoldLeft();

  // How many callers wait in Enter for a slot now.
  int Waiting();

 private:
  bool onHoldLocked();  // mu_ held

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable slot_freed_;  // signalled by Leave, under mu_
  int in_flight_ = 0;                   // admitted and not yet left
  int waiting_ = 0;                     // callers waiting in Enter
  bool proven_ = false;                 // a success since the last hold began
  std::optional<Clock::time_point> hold_until_;
  std::chrono::minutes next_hold_ = kFirstHold;
};

}  // namespace vexal

#endif  // VEXAL_PROVIDER_GATE_H_
