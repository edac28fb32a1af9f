// The update cycle: learn each group's address from its sources and bring
// every configured host's record to it (A hosts to an IPv4 address, AAAA
// hosts to an IPv6 address, or to the address of their host ID on its
// prefix), one log line per outcome. A family's hosts are grouped by
// their sources: those on the family's own sources, and those with sources
// of their own, one group per distinct list.
#ifndef VEXAL_CYCLE_H_
#define VEXAL_CYCLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexal/config.h"
#include "vexal/events.h"
#include "vexal/provider/provider.h"
#include "vexal/logger.h"
#include "vexal/mutex.h"
#include "vexal/notification.h"
#include "vexal/notify.h"
#include "vexal/record_type.h"
#include "vexal/source.h"

namespace vexal {

// A host that DNSPod answered but did not bring to the address is tried
// again 1, 2, 4, 8, 16 and then every kLongestBackoff cycles later while the
// address stays the same: DNSPod counts requests that repeat without
// effect as abuse. Cycles count only when they got an address.
inline constexpr uint64_t kLongestBackoff = 32;

// The cycles to wait after the `failures`-th answered failure in a row
// (>= 1): 1, 2, 4, 8, 16, 32, 32, ...
uint64_t BackoffCycles(int failures);

// What the updater keeps of one configured host. Independent of the record
// type: one per record the updater keeps up to date.
struct HostState {
  // The address the host was last brought to; "" until its first success.
  std::string published;
  // The address of the answered failures counted in `failures`, and the
  // first cycle at which the host is tried again at that address.
  std::string failed_at;
  int failures = 0;
  uint64_t due = 0;
  // A running cycle is working on the host.
  bool busy = false;
  // The host's last try failed, of whatever kind.
  bool last_failed = false;
  // The id of the record made for the host (DomainConfig::Create); "" until
  // one is, and again once a listing shows it (Brought::kept_listed). Kept
  // through Forget and re-reads that keep the host: a listing that does not
  // show it yet never makes a second one.
  std::string created_id;
  // What the owner was told of the host (EventTracker's rules).
  HostTold told;

  // Whether cycle number `cycle` with the address `address` should try the
  // host (busy aside): not yet at the address, and not waiting out a
  // back-off at that address. A new address is tried at once.
  bool Wanted(const std::string& address, uint64_t cycle) const;

  // The host is at `address` now: the back-off ends.
  void Succeeded(const std::string& address);

  // The host failed at `address` in cycle `cycle`. An answered failure
  // (FailureKind::kAnswered) or no answer within the time limit
  // (kTimedOut) adds to the back-off; any other kind (DNSPod not reached,
  // or the client on hold) leaves the count as it is and lets the next
  // cycle try again.
  void Failed(FailureKind kind, const std::string& address, uint64_t cycle);
};

// A set of address groups, of either family. A family's hosts come in
// groups by their sources (one Family each, as the updater was given them):
// group k of the family `type`, counting the groups with hosts in the
// order given, is GroupBit(type, k). Each family has kGroupBits bits; the
// groups from the last bit on share it, so that an event that asks for one
// of them passes them all: more passes than asked for, never fewer. The
// bits name the groups of the configuration in force: a set made before a
// re-read that changed the groups may name others after it (a pass over
// another group; the next tick reads every group).
using FamilySet = unsigned;
inline constexpr size_t kGroupBits = 16;
constexpr FamilySet GroupBit(RecordType type, size_t k) {
  return 1u << (2 * (k < kGroupBits - 1 ? k : kGroupBits - 1) + static_cast<unsigned>(type));
}
// Every group of the family `type`.
constexpr FamilySet FamilyBit(RecordType type) {
  return type == RecordType::kAAAA ? 0xAAAAAAAAu : 0x55555555u;
}
inline constexpr FamilySet kAllFamilies = ~0u;
static_assert(FamilyBit(RecordType::kA) == (GroupBit(RecordType::kA, 0) * 0x55555555u));
static_assert((FamilyBit(RecordType::kA) | FamilyBit(RecordType::kAAAA)) == kAllFamilies);

// What started a pass over a group.
enum class Trigger {
  // The schedule: at start-up and on every tick.
  kSchedule,
  // An address event on an interface the group's sources read. Such a
  // pass does not count as a cycle of the group (the back-off counts
  // the schedule's cycles) and writes no line when nothing changed.
  kEvent,
};

// Runs update cycles over one configuration at a time. One Updater serves
// the whole process and every cycle; cycles may run at the same time, on
// any threads, and a reload (Reload) may come at any moment between them.
//
// The events of a pass (vexal/events.h: a record that got a new value, a
// host that began or stopped failing, a pause that began or ended) go, when
// a sink is set (SetNotificationSink), to the sink as the pass ends, one
// notification per event and address, posted with no lock of the updater
// held. Without a sink nothing is gathered and nothing else changes.
//
// What one configuration gives (the client, the hosts, the groups) is
// made whole and then only read; each pass takes the one that is current
// when it begins and keeps it to its end, so a reload never changes a pass
// under way: the passes begun after it use the new one, and the old one is
// freed with the last pass that holds it. What the updater keeps of each
// host (HostState) is shared by the old and the new configuration when the
// reload keeps the host.
class Updater {
 public:
  // `client` and `logger` must outlive the updater. Of `config` the
  // updater keeps the hosts (DomainList) alone, never its account: the
  // credentials stay with the client. `families` gives the groups of each
  // record type and where their address comes from (MakeFamilies): a host
  // goes to the group of its type whose `own` equals its Sources, else to
  // the first group of its type with no `own` (the family's own group);
  // hosts with no group are never updated.
  Updater(Provider& client, const Config& config, std::vector<Family> families,
          Logger& logger);
  // As above, the updater holding the client; `client` not null.
  Updater(std::shared_ptr<Provider> client, const Config& config, std::vector<Family> families,
          Logger& logger);

  // One update cycle: Update(kAllFamilies, Trigger::kSchedule).
  void UpdateRecords();

  // One pass over each group in `families` (a FamilySet of groups) that has
  // at least one configured host, in the order the groups were given (A,
  // then AAAA). Each group's part is the same on its own hosts:
  //   Looks up the group's address, once (Family::Lookup); a failed lookup
  //   ends the part with no line written and leaves the other groups
  //   alone. A host's value is that address, or for a host with a HostId
  //   the address of its host ID on the address's prefix (WithHostId). A
  //   schedule's part gets the group's next cycle number; an event's part
  //   the current one. If every host of the group was last brought to its
  //   value, writes the group's unchanged line with its address (a
  //   schedule's part only) and ends the part. If the client is on
  //   hold (and this cycle has not met the hold itself), ends the part
  //   without a line. Otherwise takes, in configuration order, the
  //   group's hosts that are Wanted and that no other running cycle is
  //   working on, and for each brings its record (the one its Line and
  //   RecordId pick; with Create, the one made for it, kept in its
  //   HostState::created_id, or one made now when missing) to its value
  //   (PassListings::Bring: one listing per ListingKey for each family's
  //   share of the pass, whatever the number of its groups, asked for when
  //   its first host comes, shared by the family's other hosts) and writes
  //   its success or failure line with its value; the hosts it passes over
  //   get no line. Listings live only as long as the pass.
  //   A host's value comes from the group's newest address when its turn
  //   comes: another pass may have learnt a newer one meanwhile (a host
  //   that holds it, or waits out a back-off at it, is let go without a
  //   line). When a host's update ends and the group's newest address
  //   gives another value that the host is Wanted at, the part brings the
  //   host to it at once, with its line, before letting it go (unless the
  //   client is on hold): a change that came during the update, however
  //   many, makes one more update, never one in flight beside it.
  //   When a reply begins a hold, the hold line follows that host's line,
  //   and the hosts left in the pass, of any group, fail at once
  //   without a request.
  // A configuration of A hosts alone, on the family's sources, makes
  // exactly the one IPv4 lookup; hosts with sources of their own make one
  // lookup per group. No lock is held across an exchange or a log write.
  // Never fails as a whole; error texts are never logged. Should it end by
  // an exception, the hosts it took are let go.
  void Update(FamilySet families, Trigger trigger) EXCLUDES(mu_);

  // The interfaces that the groups' sources read, each with the groups
  // (GroupBit) that read it, in the order first named: those of the
  // configuration in force now. Thread-safe.
  std::vector<std::pair<std::string, FamilySet>> WatchedInterfaces() const EXCLUDES(mu_);

  // A copy of the per-host published addresses, in configuration order.
  std::vector<std::string> Published() const EXCLUDES(mu_);

  // A copy of every host's state, in configuration order.
  std::vector<HostState> Hosts() const EXCLUDES(mu_);

  // Forgets what was published and every back-off: each host that no
  // running pass is working on starts afresh, as at start-up, so that the
  // next pass tries it (lists its zone, and updates the record unless it
  // holds the value). A host being worked on is being tried already and
  // keeps its state. The groups' cycle counts and the client, with its
  // hold, are left as they are, and so is whether a host's last try
  // failed, the id of a record made for it, and what the owner was told
  // of it (HostState::told: a host forgotten fires no event for that).
  // Returns the number of hosts forgotten.
  // Thread-safe.
  size_t Forget() EXCLUDES(mu_);

  // Goes on with the hosts of `config` and `families` (as given to the
  // constructor):
  // every pass that begins after the call uses them. A host of `config`
  // whose DomainConfig is equal to one of the old configuration (its line,
  // record id and Create included) keeps that host's state, the id of a
  // record made for it too, whatever its position (each old host given to one new
  // host at most, in order); other hosts start afresh, and the state of the
  // hosts that are gone is dropped (a host whose Sources changed is
  // another host). The groups' cycle counts and addresses stay, by the
  // group's type and `own`, so the
  // hosts kept wait out their back-off as before. `client` is the client
  // the new passes use, chosen by the caller for `config`'s account (the
  // one in use again for the same account, with its hold; another for
  // another account: see KeptClients); null keeps the one in use. Passes
  // under way finish on the old configuration. Thread-safe; reloads are
  // taken one at a time.
  void Reload(const Config& config, std::vector<Family> families,
              std::shared_ptr<Provider> client) EXCLUDES(reload_mu_, mu_);

  // From the next pass on, the passes' events go to `sink`; null (as at
  // construction) tells nobody. A pass under way keeps the sink it began
  // with. `sink` must outlive every pass begun while it is set.
  // Thread-safe.
  void SetNotificationSink(NotificationSink* sink);

  // What the status line shows now: the last address each family with
  // hosts got (from a schedule's or an event's pass), the hosts whose
  // record was last brought to their value of that address, the hosts
  // whose last try failed, and the hold left. A family of several groups
  // shows the address of its own group when that has hosts and an
  // address, else that of the first of its groups with one; a host counts
  // as published at its own group's address. Thread-safe.
  ServiceStatus Status() const EXCLUDES(mu_);

 private:
  // A group of a family with the positions of its hosts.
  struct FamilyPart {
    Family family;
    // Names the group across reloads: its type and `own` sources.
    std::string key;
    // Its bit in a FamilySet.
    FamilySet bit = 0;
    // The positions in the setup's domains of its hosts.
    std::vector<size_t> hosts;
  };

  // What one configuration gives the passes; read-only once made, but for
  // the host states it points to, which mu_ guards.
  struct Setup {
    std::shared_ptr<Provider> client;
    // The configuration's hosts (its DomainList).
    std::vector<DomainConfig> domains;
    // The groups with at least one host, in the order given.
    std::vector<FamilyPart> families;
    // Each host's state, by position in domains.
    std::vector<std::shared_ptr<HostState>> hosts;
  };

  // A setup of the hosts `domains` and `families`, with fresh host states.
  static std::shared_ptr<Setup> MakeSetup(std::shared_ptr<Provider> client,
                                          std::vector<DomainConfig> domains,
                                          std::vector<Family> families);

  // The setup in force now.
  std::shared_ptr<const Setup> current() const EXCLUDES(mu_);

  // Notes the address a pass got for a group.
  void noteAddress(const std::string& group, const std::string& ip) EXCLUDES(mu_);

  // One group's part of a pass, once its address `ip` is known: the
  // per-host loop over the part's hosts, in order, on the pass's
  // `listings`. `met_hold` says whether this pass has met the hold (a call
  // refused or turned away); the part sets it. The part's events go to
  // `events`.
  void UpdateHosts(const std::string& ip, const Setup& setup, const FamilyPart& part,
                   Trigger trigger, PassListings& listings, bool& met_hold, PassEvents& events)
      EXCLUDES(mu_);

  Logger& logger_;
  // mu_ guards setup_, every HostState, cycles_ and addresses_; it is held
  // only to read or change them, never across an exchange or a log write.
  // A reload takes it while it holds reload_mu_, never the other way round.
  mutable Mutex mu_ ACQUIRED_AFTER(reload_mu_);
  std::shared_ptr<const Setup> setup_ GUARDED_BY(mu_);
  // Per group (FamilyPart::key), the schedule's parts that got an address
  // so far; kept across reloads, like the host states whose back-off
  // counts them.
  std::map<std::string, uint64_t> cycles_ GUARDED_BY(mu_);
  // Per group, the last address a pass got.
  std::map<std::string, std::string> addresses_ GUARDED_BY(mu_);
  // Taken for the whole of a reload, so that reloads come one at a time.
  Mutex reload_mu_ ACQUIRED_BEFORE(mu_);
  // Where the passes' events go; null: nowhere.
  std::atomic<NotificationSink*> sink_{nullptr};
  // The firing rules' state of the pause.
  EventTracker events_;
};

}  // namespace vexal

#endif  // VEXAL_CYCLE_H_
