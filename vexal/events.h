// When the owner is told of something: the rules that turn what the
// updater's passes meet (a host's record brought to its value or not, a
// pause of the provider's requests) into events, on changes of state and
// never once per cycle, and the gathering of one pass's events into
// notifications, one per event and address, for a NotificationSink.
//
// The rules:
//   updated    a host's record got a new value (a record that held the
//              value already fires nothing);
//   failed     a host that was up to date (its last try succeeded, or it
//              has not been tried yet) fails; it does not fire again until
//              the host succeeds, however many tries fail in between;
//   recovered  the first success of a host after its `failed`;
//   held       a reply refused the credentials and began a pause (the
//              reply the hold line is written for): once per pause;
//   resumed    after a `held`, the first request that succeeded once the
//              pause was over.
// A failure that is the hold's (FailureKind::kRefused: the reply refused
// the credentials; kOnHold: nothing was sent, the provider being on hold)
// is told by `held` alone: it fires no `failed` and leaves the host's state
// as it was, so a host up to date before it counts as up to date after it.
#ifndef VEXAL_EVENTS_H_
#define VEXAL_EVENTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/config.h"
#include "vexal/logger.h"
#include "vexal/notification.h"
#include "vexal/provider/provider.h"
#include "vexal/record_type.h"

namespace vexal {

// What the owner has been told of one host. Kept with the host's state
// (HostState), so that it lives on across a re-read that keeps the host
// and across a forced cycle (SIGUSR1), neither of which is a change of the
// host's state. Guarded by whatever guards the host's state.
struct HostTold {
  // `failed` fired for the host, and no success has come since.
  bool failed = false;

  bool operator==(const HostTold&) const = default;
};

// Whether a failure of `kind` is the hold's (kRefused, kOnHold) rather
// than the host's.
constexpr bool IsHoldFailure(FailureKind kind) {
  return kind == FailureKind::kRefused || kind == FailureKind::kOnHold;
}

// The firing rules, fed by the updater with each host's outcome and each
// reply that began a pause. One per updater.
//
// The host rules work on the host's HostTold, under the lock that guards
// it; the pause's state is the tracker's own, lock-free. Thread-safe in
// that sense: passes on several threads may call it at once.
class EventTracker {
 public:
  // The events of a host's success (`changed`: its record got a new
  // value): kUpdated when it changed, kRecovered when `failed` had fired
  // for it; `told` then says the host is up to date.
  static EventSet HostSucceeded(HostTold& told, bool changed);

  // The events of a host's failure of `kind`: kFailed when the host was up
  // to date and the failure is not the hold's; `told` then remembers it.
  static EventSet HostFailed(HostTold& told, FailureKind kind);

  // A reply began a pause: kHeld.
  EventSet HoldBegan();

  // A request succeeded: kResumed when a pause began (HoldBegan) that
  // nothing has told the end of yet, and `provider` holds no request back
  // now (a host that succeeded without a request while the pause is on
  // ends nothing). Asks `provider` only while a pause is told. Of several
  // passes that succeed at once, one alone gets kResumed.
  EventSet Succeeded(Provider& provider);

 private:
  std::atomic<bool> held_{false};
};

// The events one pass fires, gathered as they fire and posted together
// when the pass ends (Post): one Notification per event, type and address,
// in the order their first event came, its hosts in configuration order.
// Built for a sink; without one (null) it gathers nothing and costs
// nothing but the test of `active()`. Not thread-safe: one pass, one
// thread. Never holds a lock of the updater's.
class PassEvents {
 public:
  // `sink` may be null. The time of each event is `logger`'s (Logger::Now),
  // formatted as its stamps are; `logger` must outlive the object.
  PassEvents(NotificationSink* sink, const Logger& logger);

  // Whether events are gathered (a sink was given).
  bool active() const { return sink_ != nullptr; }

  // Notes `events` (any of kUpdated, kFailed, kRecovered) of `host`, the
  // configuration's `position`-th host ({host} "<prefix>.<domain>", {type}
  // its record type): brought to or failed at `address`, having held
  // `previous` before ("" when unknown), with `line` its log line (the
  // message given to the logger). Does nothing when not active or `events`
  // is empty.
  void AddHost(EventSet events, size_t position, const DomainConfig& host,
               std::string_view address, std::string_view previous, std::string_view line);

  // Notes `events` (kHeld, kResumed) with `line`, the log line that goes
  // with them: the hold line, or the success line of the request that
  // showed the pause over. Does nothing when not active or `events` is
  // empty.
  void AddPause(EventSet events, std::string_view line);

  // Posts what was gathered, one notification each, and forgets it. Called
  // with no lock held: the sink's Post never blocks, but takes its own.
  //   {host}: the hosts joined by ", ", in configuration order;
  //   {message}: their lines without the line's end, joined by "\n" in the
  //     same order, as the log writes them (Logger's LineText);
  //   {previous}: the value they held, when all held the same one; else
  //     each host's, in the same order, joined by ", ";
  //   {time}: the stamp of the first of them, without its trailing blank.
  void Post();

 private:
  struct Fired {
    Event event;
    size_t position;  // the host's, or 0 for held and resumed
    std::string host, type, address, previous, line;
    std::chrono::system_clock::time_point time;
  };

  void add(EventSet events, size_t position, std::string_view name, std::string_view type,
           std::string_view address, std::string_view previous, std::string_view line);

  NotificationSink* const sink_;
  const Logger& logger_;
  std::vector<Fired> fired_;
};

}  // namespace vexal

#endif  // VEXAL_EVENTS_H_
