// What vexal tells its owner about: a change of a host's state (a record
// that got a new value, a host that began or stopped failing, a pause of
// the provider's requests that began or ended), handed to the targets of
// the configuration's [notify<label>] sections. The updater's side decides
// when an event fires (EventTracker); a NotificationSink carries it to the
// targets without ever holding up an update.
#ifndef VEXAL_NOTIFICATION_H_
#define VEXAL_NOTIFICATION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vexal {

// The events, as the "events" key names them.
enum class Event : uint8_t {
  kUpdated,    // "updated": a host's record got a new value
  kFailed,     // "failed": a host that was up to date failed
  kRecovered,  // "recovered": the first success after a failure
  kHeld,       // "held": the provider refused the credentials; a pause began
  kResumed,    // "resumed": the pause ended and a request succeeded
};

// A set of events, one bit per Event (EventBit).
using EventSet = unsigned;
constexpr EventSet EventBit(Event event) { return 1u << static_cast<unsigned>(event); }
inline constexpr EventSet kAllEvents =
    EventBit(Event::kUpdated) | EventBit(Event::kFailed) | EventBit(Event::kRecovered) |
    EventBit(Event::kHeld) | EventBit(Event::kResumed);

// The event's word: "updated", "failed", "recovered", "held" or "resumed".
constexpr std::string_view EventName(Event event) {
  switch (event) {
    case Event::kUpdated: return "updated";
    case Event::kFailed: return "failed";
    case Event::kRecovered: return "recovered";
    case Event::kHeld: return "held";
    case Event::kResumed: return "resumed";
  }
  return "";
}

// One notification: the values of the placeholders {event}, {host},
// {type}, {address}, {previous}, {message} and {time}, as plain text (each
// target escapes them for where they stand). Never holds a credential.
struct Notification {
  Event event = Event::kUpdated;
  // The hosts, "<prefix>.<domain>", in configuration order, separated by
  // ", " when one pass gave several the same event and address; "" for
  // held and resumed.
  std::string host;
  // "A" or "AAAA"; "" for held and resumed.
  std::string type;
  // The value the hosts were brought to or failed at; "" for held and
  // resumed.
  std::string address;
  // The value the hosts held before (what was last published); "" when
  // none is known.
  std::string previous;
  // The log line of the event without its time stamp and without the
  // line's end, in the log's own words; of several hosts, their lines in
  // configuration order, separated by "\n".
  std::string message;
  // When it happened, as the log stamps its lines ("YYYY/MM/DD HH:MM:SS",
  // local time, without the blank that follows the stamp in the log).
  std::string time;

  bool operator==(const Notification&) const = default;
};

// Where notifications go. Post never blocks on a target and never fails:
// what cannot be delivered is dropped (and counted) by the sink.
// Thread-safe.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void Post(const Notification& notification) = 0;
};

}  // namespace vexal

#endif  // VEXAL_NOTIFICATION_H_
