/*
 * Turns outcomes into event bits, then gathers those bits over one pass and merges them into
 * notifications. The tracker compares each outcome with what was told before, in the host's
 * HostTold or its own held_ flag, and returns a set that is empty when nothing is news. PassEvents
 * stores one entry per bit of such a set. Its Post then groups the entries and hands each group to
 * the sink, so it has to run after the pass's last add.
 */
#include "vexal/events.h"

#include <algorithm>
#include <utility>

namespace vexal {
namespace {

// The events in the order a host's outcome lists them.
constexpr Event kHostOrder[] = {Event::kUpdated, Event::kFailed, Event::kRecovered};
constexpr Event kPauseOrder[] = {Event::kHeld, Event::kResumed};

}  // namespace

EventSet EventTracker::HostSucceeded(HostTold& told, bool changed) {
  EventSet fired = changed ? EventBit(Event::kUpdated) : 0;
  // The exchange reads and clears the flag in one step, so a second success in a row finds it
  // false. A changed success after a failure returns both bits.
  if (std::exchange(told.failed, false)) fired |= EventBit(Event::kRecovered);
  return fired;
}

EventSet EventTracker::HostFailed(HostTold& told, FailureKind kind) {
  if (IsHoldFailure(kind) || told.failed) return 0;
  told.failed = true;
  return EventBit(Event::kFailed);
}

EventSet EventTracker::HoldBegan() {
  held_.store(true, std::memory_order_relaxed);
  return EventBit(Event::kHeld);
}

EventSet EventTracker::Succeeded(Provider& provider) {
  if (!held_.load(std::memory_order_relaxed)) return 0;
  if (provider.OnHold()) return 0;
  // Several passes may get past the load above; the exchange returns true to just one of them.
  return held_.exchange(false, std::memory_order_relaxed) ? EventBit(Event::kResumed) : 0;
}

PassEvents::PassEvents(NotificationSink* sink, const Logger& logger)
    : sink_(sink), logger_(logger) {}

void PassEvents::add(EventSet events, size_t position, std::string_view name,
                     std::string_view type, std::string_view address,
                     std::string_view previous, std::string_view line) {
  const auto now = logger_.Now();
  const auto note = [&](Event event) {
    if ((events & EventBit(event)) == 0) return;
    // The views are copied into strings because the entry outlives this call.
    fired_.push_back(Fired{event, position, std::string(name), std::string(type),
                           std::string(address), std::string(previous), LineText(line), now});
  };
  for (const Event event : kHostOrder) note(event);
  for (const Event event : kPauseOrder) note(event);
}

void PassEvents::AddHost(EventSet events, size_t position, const DomainConfig& host,
                         std::string_view address, std::string_view previous,
                         std::string_view line) {
  if (sink_ == nullptr || events == 0) return;
  add(events, position, host.Prefix + "." + host.Domain, RecordTypeName(host.Type), address,
      previous, line);
}

void PassEvents::AddPause(EventSet events, std::string_view line) {
  if (sink_ == nullptr || events == 0) return;
  add(events, 0, "", "", "", "", line);
}

void PassEvents::Post() {
  if (sink_ == nullptr || fired_.empty()) return;
  // The entries move to a local vector that no longer grows, so the pointers kept in group stay
  // valid.
  std::vector<Fired> fired = std::exchange(fired_, {});
  std::vector<bool> taken(fired.size(), false);
  for (size_t first = 0; first < fired.size(); ++first) {
    if (taken[first]) continue;
    // The events of first's kind, type and address, in configuration order
    // (stable: one host's events stay in the order they came).
    std::vector<const Fired*> group;
    // Entries before first are already taken. With updated at position 2, failed at 0 and updated
    // at 1, all of one type and address, the first group takes entries 0 and 2 and lists position
    // 1 before 2.
    for (size_t k = first; k < fired.size(); ++k) {
      const Fired& f = fired[k];
      if (taken[k] || f.event != fired[first].event || f.type != fired[first].type ||
          f.address != fired[first].address) {
        continue;
      }
      taken[k] = true;
      group.push_back(&f);
    }
    std::ranges::stable_sort(group, {}, &Fired::position);

    Notification n;
    n.event = fired[first].event;
    n.type = fired[first].type;
    n.address = fired[first].address;
    // Taken from fired[first], not group.front(): after the sort the front may be a later event.
    std::string stamp = FormatTimestamp(fired[first].time);
    if (stamp.ends_with(' ')) stamp.pop_back();
    n.time = std::move(stamp);
    const bool one_previous = std::ranges::all_of(
        group, [&](const Fired* f) { return f->previous == group.front()->previous; });
    for (size_t k = 0; k < group.size(); ++k) {
      const Fired& f = *group[k];
      if (k > 0) {
        // Pause events carry no host, so several in one group leave the host empty instead of a
        // row of commas.
        if (!f.host.empty()) n.host += ", ";
        n.message += '\n';
        if (!one_previous) n.previous += ", ";
      }
      n.host += f.host;
      n.message += f.line;
      if (!one_previous) n.previous += f.previous;
    }
    if (one_previous) n.previous = group.front()->previous;
    sink_->Post(n);
  }
}

}  // namespace vexal
