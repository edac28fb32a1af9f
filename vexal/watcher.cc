#include "vexal/watcher.h"

#include <algorithm>
#include <utility>

namespace vexal {
namespace {

// The link flags whose change starts a pass: brought up or down, carrier
// gained or lost (IFF_RUNNING also falls while a wireless link is not
// associated). `ip link set up` on a link with carrier sets IFF_UP and
// IFF_LOWER_UP at once and IFF_RUNNING a moment later, in an event of its
// own.
constexpr uint32_t kLinkState = kLinkUp | kLinkRunning | kLinkLowerUp;

bool Changed(std::optional<uint32_t> before, uint32_t now) {
  return !before || ((*before ^ now) & kLinkState) != 0;
}

}  // namespace

AddressWatcher::AddressWatcher(Rtnetlink& nl, Clock& clock, Watched watched, Kick kick)
    : nl_(nl), clock_(clock), watched_(std::move(watched)), kick_(std::move(kick)) {
  for (const auto& [name, families] : watched_) all_ |= families;
}

AddressWatcher::AddressWatcher(Rtnetlink& nl, Clock& clock, std::function<Watched()> watched,
                               Kick kick)
    : nl_(nl), clock_(clock), source_(std::move(watched)), kick_(std::move(kick)) {
  refresh();
}

void AddressWatcher::refresh() {
  if (!source_) return;
  Watched now = source_();
  if (now == watched_) return;
  watched_ = std::move(now);
  all_ = 0;
  for (const auto& [name, families] : watched_) all_ |= families;
  indexes_.clear();
  resolved_ = false;
}

void AddressWatcher::resolve() {
  // Before any event is read, the kernel's flags are taken. From Step, the
  // events are subscribed to only after this answer, so none of them can
  // tell of a change it already shows; from Start, an event that came
  // before the answer tells of a change it shows (counted as a change when
  // the flags differ, costing one pass at most). Asked again later, the
  // answer may show a change whose event is still unread, and that event
  // must count as one: an interface followed already keeps the flags of
  // the events read so far, and one found only now has unknown flags.
  resolved_ = true;
  std::map<uint32_t, Followed> found;
  for (size_t i = 0; i < watched_.size(); ++i) {
    const Result<std::string> reply = nl_.Query(LinkRequest(watched_[i].first, ++seq_));
    if (!reply) continue;
    const Result<std::optional<InterfaceLink>> link = ParseLinkReply(*reply);
    if (!link || !*link) continue;
    Followed followed{.position = i, .flags = std::nullopt};
    if (!read_events_) {
      followed.flags = (*link)->flags;
    } else if (const auto known = indexes_.find((*link)->index);
               known != indexes_.end() && known->second.position == i) {
      followed.flags = known->second.flags;
    }
    found[(*link)->index] = followed;
  }
  indexes_ = std::move(found);
}

FamilySet AddressWatcher::touched(const Rtnetlink::Events& events) {
  if (events.overflow) {
    for (auto& [index, followed] : indexes_) followed.flags.reset();
    return all_;
  }
  const std::vector<AddressEvent> parsed = ParseAddressEvents(events.datagrams);
  if (parsed.empty()) return 0;
  bool asked = false;
  FamilySet out = 0;
  for (const AddressEvent& event : parsed) {
    if (event.link && !event.name.empty()) {
      out |= touchedLink(event);
      continue;
    }
    auto it = indexes_.find(event.index);
    if (it == indexes_.end() && !asked) {
      // Once per batch at most: events of interfaces nobody watches are
      // common (containers, tunnels) and must stay cheap.
      resolve();
      asked = true;
      it = indexes_.find(event.index);
    }
    if (it == indexes_.end()) continue;
    const FamilySet families = watched_[it->second.position].second;
    if (event.link) {
      // No name to tell a rename by: taken as a change.
      out |= families;
      if (event.gone) {
        indexes_.erase(it);
      } else {
        it->second.flags = event.flags;
      }
      continue;
    }
    out |= families & FamilyBit(event.ipv6 ? RecordType::kAAAA : RecordType::kA);
  }
  return out;
}

FamilySet AddressWatcher::touchedLink(const AddressEvent& event) {
  FamilySet out = 0;
  if (const auto it = indexes_.find(event.index); it != indexes_.end()) {
    Followed& followed = it->second;
    const auto& [name, families] = watched_[followed.position];
    if (!event.gone && name == event.name) {
      // The interface followed, still there under its name: only a change
      // of its state counts.
      if (Changed(followed.flags, event.flags)) out = families;
      followed.flags = event.flags;
      return out;
    }
    // Removed, or renamed away from its watched name.
    out |= families;
    indexes_.erase(it);
  }
  const auto named = std::ranges::find_if(
      watched_, [&](const auto& w) { return w.first == event.name; });
  if (named == watched_.end()) return out;
  // A watched name on an index not followed: the interface was created or
  // renamed to it (follow the index the kernel gives it now), or removed
  // while unknown here.
  const auto position = static_cast<size_t>(named - watched_.begin());
  std::erase_if(indexes_, [&](const auto& entry) { return entry.second.position == position; });
  if (!event.gone) indexes_[event.index] = Followed{.position = position, .flags = event.flags};
  return out | named->second;
}

Status AddressWatcher::Step() {
  refresh();
  if (!resolved_) resolve();
  Result<Rtnetlink::Events> events = nl_.WaitEvents(std::nullopt);
  if (!events) return std::unexpected(std::move(events.error()));
  read_events_ = true;
  // The configuration may have been read again while this waited.
  refresh();
  if (!resolved_) resolve();
  FamilySet families = touched(*events);
  if (families == 0) return {};

  const Clock::time_point end = clock_.Now() + kLongestBurst;
  for (;;) {
    const Clock::time_point now = clock_.Now();
    if (now >= end) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    events = nl_.WaitEvents(std::max(std::chrono::milliseconds(1), std::min(kSettle, left)));
    if (!events) {
      kick_(families);
      return std::unexpected(std::move(events.error()));
    }
    if (events->datagrams.empty() && !events->overflow) break;  // quiet: the burst is over
    families |= touched(*events);
  }
  kick_(families);
  return {};
}

Status AddressWatcher::Start() {
  if (Status subscribed = nl_.Subscribe(); !subscribed) return subscribed;
  refresh();
  resolve();
  return {};
}

Error AddressWatcher::Run() {
  for (;;) {
    if (Status step = Step(); !step) return std::move(step.error());
  }
}

}  // namespace vexal
