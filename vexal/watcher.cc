#include "vexal/watcher.h"

#include <algorithm>
#include <utility>

namespace vexal {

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
  indexes_.clear();
  resolved_ = true;
  for (size_t i = 0; i < watched_.size(); ++i) {
    const Result<std::string> reply = nl_.Query(LinkRequest(watched_[i].first, ++seq_));
    if (!reply) continue;
    const Result<std::optional<InterfaceLink>> link = ParseLinkReply(*reply);
    if (link && *link) indexes_[(*link)->index] = i;
  }
}

FamilySet AddressWatcher::touched(const Rtnetlink::Events& events) {
  if (events.overflow) return all_;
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
    if (event.link) {
      out |= watched_[it->second].second;
      continue;
    }
    const FamilySet family = FamilyBit(event.ipv6 ? RecordType::kAAAA : RecordType::kA);
    out |= watched_[it->second].second & family;
  }
  return out;
}

FamilySet AddressWatcher::touchedLink(const AddressEvent& event) {
  FamilySet out = 0;
  // The interface that had this index until now, if it was a watched one:
  // a rename away from its name, or its removal, touches its families.
  if (const auto it = indexes_.find(event.index); it != indexes_.end()) {
    out |= watched_[it->second].second;
    if (watched_[it->second].first != event.name) indexes_.erase(it);
  }
  const auto named = std::ranges::find_if(
      watched_, [&](const auto& w) { return w.first == event.name; });
  if (named != watched_.end()) {
    // A watched name, perhaps on a new interface (created, or renamed to
    // it): follow the index the kernel gives it now.
    const auto position = static_cast<size_t>(named - watched_.begin());
    std::erase_if(indexes_, [&](const auto& entry) { return entry.second == position; });
    indexes_[event.index] = position;
    out |= named->second;
  }
  return out;
}

Status AddressWatcher::Step() {
  refresh();
  if (!resolved_) resolve();
  Result<Rtnetlink::Events> events = nl_.WaitEvents(std::nullopt);
  if (!events) return std::unexpected(std::move(events.error()));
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

Error AddressWatcher::Run() {
  for (;;) {
    if (Status step = Step(); !step) return std::move(step.error());
  }
}

}  // namespace vexal
