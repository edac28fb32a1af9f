// What every provider client shares: the gate its requests pass (at most a
// few in flight, none while the account is held), the largest reply it
// takes, and how far a listing pages.
#ifndef VEXAL_PROVIDER_GATE_H_
#define VEXAL_PROVIDER_GATE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vexal/clock.h"
#include "vexal/mutex.h"
#include "vexal/provider/provider.h"

namespace vexal {

// The largest API reply taken. A full Record.List reply of 3,000 records
// (the most one reply holds) measures about 1.0 MB: 996,298 bytes with
// every field DNSPod sends and a 40-byte remark per record. 4 MiB leaves
// room for four times that (long names and remarks) and bounds what a
// broken or hostile peer can make the client hold and decode: the body,
// held once, and at most kListPage records of it (a reply with more fails
// as a syntax error does, read no further), so that one reply never takes
// the program past 32 MiB.
inline constexpr size_t kApiReplyLimit = 4 * 1024 * 1024;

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
// hold has begun, this bounds one client's refused logins: at most two when
// a hold begins (the one that began it and one already in flight), one
// when a hold ends (the single probe).
inline constexpr int kMaxInFlight = 2;

// That bounds one client's holds, not the process: a process that changes
// its credentials (a re-read file naming another token or key, and back)
// makes another client, with a hold of its own, and a success lets a
// client send two at once again right after a hold. So the refusals are
// counted for the whole process as well, in one RefusalLedger that the
// gates of all its clients share: the requests in flight of every client
// and the refusals (replies that hold, whatever the client) that came less
// than kRefusalWindow ago are never more than kMaxRefused together. A
// request that would make them more waits for one in flight to end; once
// the refusals alone make kMaxRefused, every client is held back until the
// older of them is kRefusalWindow old. So the process makes at most
// kMaxRefused refused logins in any kRefusalWindow, whatever its
// credentials do, and at most kMaxRefused requests are in flight at once.
inline constexpr std::chrono::minutes kRefusalWindow{5};
inline constexpr int kMaxRefused = 2;

// What the request gates of one process share: the requests in flight and
// the refusals of the last kRefusalWindow (see above). Only gates use it;
// its mutex guards its own fields and those of every gate that shares it,
// and is never held across an exchange. All gates that share a ledger keep
// time on the same clock.
class RefusalLedger {
 public:
  RefusalLedger() = default;
  RefusalLedger(const RefusalLedger&) = delete;
  RefusalLedger& operator=(const RefusalLedger&) = delete;

 private:
  friend class RequestGate;

  // The refusals that still count at `now`: those after now -
  // kRefusalWindow, oldest first. mu held.
  const std::vector<Clock::time_point>& recent(Clock::time_point now) REQUIRES(mu);

  Mutex mu;
  CondVar slot_freed;                // a request of any gate ended; under mu
  int in_flight GUARDED_BY(mu) = 0;  // admitted by any gate, not yet left
  // When each refusal came, oldest first; never more than kMaxRefused that
  // still count.
  std::vector<Clock::time_point> refusals GUARDED_BY(mu);
};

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

// Admits a client's requests and keeps its hold. Thread-safe: the
// ledger's mutex guards every field; it is never held across an exchange.
class RequestGate {
 public:
  using Reply = Admission::Reply;

  // `clock` must outlive the gate. `ledger`: the refusals of the process,
  // shared with the other clients' gates (on the same clock); null, a
  // ledger of the gate's own.
  explicit RequestGate(Clock& clock, std::shared_ptr<RefusalLedger> ledger = nullptr);

  // Waits until a request may be in flight (see kMaxInFlight and
  // kMaxRefused) and admits it; an Admission that is false, at once or on
  // waking, when the client is on hold (OnHold): no request may start
  // then. The admission must not outlive the gate.
  Admission Admit() EXCLUDES(ledger_->mu);

  // The two halves of Admit, for those who keep the count themselves:
  // Enter waits as Admit does and returns whether the request was admitted;
  // after true, exactly one Leave must follow. Leave ends an admitted
  // request: a kHold reply counts in the ledger, and begins a hold unless
  // one is on already (a reply to a request sent before it began); the new
  // hold is returned, with `code`. kSuccess ends the doubling and proves
  // the credentials.
  bool Enter() EXCLUDES(ledger_->mu);
  std::optional<HoldStart> Leave(Reply reply, std::string_view code) EXCLUDES(ledger_->mu);

  // Whether the client is on hold now: its own hold, or the process's
  // refusals at kMaxRefused.
  bool OnHold() EXCLUDES(ledger_->mu);

  // How long the hold still lasts (the longer of the two); nullopt when
  // none is on.
  std::optional<std::chrono::nanoseconds> HoldLeft() EXCLUDES(ledger_->mu);

  // How many callers wait in Enter for a slot now.
  int Waiting() EXCLUDES(ledger_->mu);

 private:
  // How long the client stays held from `now`: zero when it is not. The
  // ledger's mutex held.
  std::chrono::nanoseconds heldFor(Clock::time_point now) REQUIRES(ledger_->mu);
  // Whether the client's own hold is on at `now`. The ledger's mutex held.
  bool ownHold(Clock::time_point now) const REQUIRES(ledger_->mu);

  Clock& clock_;
  const std::shared_ptr<RefusalLedger> ledger_;  // never null
  int in_flight_ GUARDED_BY(ledger_->mu) = 0;    // admitted and not yet left
  int waiting_ GUARDED_BY(ledger_->mu) = 0;      // callers waiting in Enter
  bool proven_ GUARDED_BY(ledger_->mu) = false;  // a success since the last hold began
  std::optional<Clock::time_point> hold_until_ GUARDED_BY(ledger_->mu);
  std::chrono::minutes next_hold_ GUARDED_BY(ledger_->mu) = kFirstHold;
};

}  // namespace vexal

#endif  // VEXAL_PROVIDER_GATE_H_
