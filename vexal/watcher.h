// Follows the kernel's address and link events, so that a group of hosts
// whose sources read a local interface gets a pass within a second of that
// interface's address changing or its link coming up or going down,
// instead of at the next tick of the schedule.
#ifndef VEXAL_WATCHER_H_
#define VEXAL_WATCHER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexal/clock.h"
#include "vexal/cycle.h"
#include "vexal/error.h"
#include "vexal/netlink.h"

namespace vexal {

// A burst of events (a PPPoE redial, a new prefix: several addresses come
// and go at once) ends when no event has come for kSettle, or kLongestBurst
// after its first event, whichever is first: the pass starts then, once
// for the whole burst.
inline constexpr std::chrono::milliseconds kSettle{200};
inline constexpr std::chrono::milliseconds kLongestBurst{600};

// Used by one thread only (the watcher's own); Kick is called on it.
class AddressWatcher {
 public:
  using Kick = std::function<void(FamilySet)>;
  using Watched = std::vector<std::pair<std::string, FamilySet>>;

  // `watched`: the interfaces to follow, each with the groups that read
  // it (Updater::WatchedInterfaces). `kick` starts a pass over the
  // groups it is given and returns without waiting for it. `nl` and
  // `clock` (which times the bursts) must outlive the watcher.
  AddressWatcher(Rtnetlink& nl, Clock& clock, Watched watched, Kick kick);

  // As above, the interfaces to follow asked of `watched` (such as
  // Updater::WatchedInterfaces of a configuration that is re-read) at the
  // start of each Step and again when its first events have come, so
  // that the burst is read against the interfaces followed at that time.
  AddressWatcher(Rtnetlink& nl, Clock& clock, std::function<Watched()> watched, Kick kick);

  // Waits for the next event, gathers the burst it begins, and kicks the
  // groups that read an interface whose addresses of their own family
  // the burst touched: IPv4 events touch the A family's groups, IPv6
  // events the AAAA family's (FamilyBit). An event of the link itself
  // touches every group that reads the interface when something that matters changed: the
  // interface appeared, went, was renamed or has another index, or it was
  // brought up or down or gained or lost its carrier (IFF_UP, IFF_RUNNING,
  // IFF_LOWER_UP), against the flags last seen: in its link events, or in
  // the kernel's answer when the names were resolved before any event was
  // read. IPv4 has no address event when a link comes up with its address
  // already set. A link event that changes none of that (a wireless link
  // sends one for each scan) kicks nothing: with an echo service behind
  // the interface, each pass could cost a request. Where the flags are
  // unknown, the next link event counts as a change: after an overflow
  // (events lost; every watched group is kicked), and for an interface
  // found by asking the kernel again later. A burst that touches no
  // watched interface kicks nothing.
  //
  // An interface that comes back, such as a PPPoE link after a redial, has
  // a new index. A link event names its interface, so a watched name is
  // followed to its new index from its link event, and a link event of
  // another name costs nothing. An address event (or a link event without
  // a name) on an index not seen before makes the watcher ask the kernel
  // again for the indexes of the watched names, once per batch at most.
  //
  // Fails when the events cannot be read; what the burst touched so far is
  // kicked first.
  Status Step();

  // Subscribes to the events and asks the kernel for the watched
  // interfaces now, as the first Step does otherwise. Called before the
  // interfaces are first read (the first pass) and before the thread that
  // calls Step starts, it leaves no gap in which a change could go unseen:
  // every change after the read has its event, read against the flags of
  // this answer. Fails when subscribing fails.
  Status Start();

  // Step until it fails; returns that failure.
  Error Run();

 private:
  // The groups that `events` touch.
  FamilySet touched(const Rtnetlink::Events& events);
  // The groups a link event with a name touches; follows the index of a
  // watched name and its flags, and forgets an interface that went or took
  // another name.
  FamilySet touchedLink(const AddressEvent& event);
  // Asks the kernel for the index of every watched name.
  void resolve();
  // Takes the interfaces to follow from `source_`, if there is one; when
  // they changed, their indexes are asked for again.
  void refresh();

  Rtnetlink& nl_;
  Clock& clock_;
  const std::function<Watched()> source_;  // empty: watched_ never changes
  Watched watched_;
  const Kick kick_;
  FamilySet all_ = 0;  // every watched group
  // A watched interface that exists.
  struct Followed {
    size_t position = 0;  // in watched_
    // Its ifi_flags as last seen; nullopt: unknown (events were lost).
    std::optional<uint32_t> flags{};
  };
  // The watched interfaces that exist, by index, as last resolved or told
  // by their link events.
  std::map<uint32_t, Followed> indexes_;
  bool resolved_ = false;
  bool read_events_ = false;  // WaitEvents has returned events
  uint32_t seq_ = 0;
};

}  // namespace vexal

#endif  // VEXAL_WATCHER_H_
