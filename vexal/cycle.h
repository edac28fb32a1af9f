// The update cycle: learn the public addresses and bring every configured
// host's record to the address of its family (A hosts to the IPv4 address,
// AAAA hosts to the IPv6 address), one log line per outcome.
#ifndef VEXAL_CYCLE_H_
#define VEXAL_CYCLE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexal/config.h"
#include "vexal/dnspod.h"
#include "vexal/http.h"
#include "vexal/logger.h"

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

  // Whether cycle number `cycle` with the address `address` should try the
  // host (busy aside): not yet at the address, and not waiting out a
  // back-off at that address. A new address is tried at once.
  bool Wanted(const std::string& address, uint64_t cycle) const;

  // The host is at `address` now: the back-off ends.
  void Succeeded(const std::string& address);

  // The host failed at `address` in cycle `cycle`. An answered failure
  // (FailureKind::kAnswered) adds to the back-off; any other kind (DNSPod
  // not reached, or the client on hold) leaves the count as it is and lets
  // the next cycle try again.
  void Failed(FailureKind kind, const std::string& address, uint64_t cycle);
};

// Runs update cycles over one configuration. One Updater serves the whole
// process and every cycle; cycles may run at the same time, on any threads.
class Updater {
 public:
  // Every reference must outlive the updater. `http` with `echo_url` serves
  // the public-address lookup of the A hosts, `http` with `echo6_url` that
  // of the AAAA hosts.
  Updater(DNSPod& client, const Config& config, HttpClient& http,
          std::string echo_url, std::string echo6_url, Logger& logger);

  // One update cycle: the A family's part, then the AAAA family's part.
  // Only a family with at least one configured host has a part, and each
  // part is the same on its own hosts:
  //   Looks up the family's public address, once (GetPublicNetworkIp at
  //   `echo_url`, GetPublicNetworkIpv6 at `echo6_url`); a failed lookup
  //   ends the part with no line written and leaves the other family
  //   alone. Otherwise the part gets the family's next cycle number. If
  //   every host of the family was last brought to that address, writes
  //   the unchanged line with it and ends the part. If the client is on
  //   hold (and this cycle has not met the hold itself), ends the part
  //   without a line. Otherwise takes, in configuration order, the
  //   family's hosts that are Wanted and that no other running cycle is
  //   working on, and for each calls SetDdnsRecord and writes its success
  //   or failure line; the hosts it passes over get no line. When a reply
  //   begins a hold, the hold line follows that host's line, and the hosts
  //   left in the cycle, of either family, fail at once without a request.
  // A configuration of A hosts alone makes exactly the one IPv4 lookup.
  // No lock is held across an exchange or a log write. Never fails as a
  // whole; error texts are never logged. Should it end by an exception, the
  // hosts it took are let go.
  void UpdateDnspodRecords();

  // A copy of the per-host published addresses, in configuration order.
  std::vector<std::string> Published() const;

  // A copy of every host's state, in configuration order.
  std::vector<HostState> Hosts() const;


 private:
  // One family's part of a cycle, once its address `ip` is known: the
  // per-host loop over `hosts` (positions in DomainList, in order), whose
  // family is `family` (0: A, 1: AAAA). `met_hold` says whether this cycle
  // has met the hold (a call refused or turned away); the part sets it.
  void UpdateHosts(const std::string& ip, const std::vector<size_t>& hosts,
                   int family, bool& met_hold);

  DNSPod& client_;
  const Config& config_;
  HttpClient& http_;
  const std::string echo_url_;
  const std::string echo6_url_;
  Logger& logger_;
  // mu_ guards hosts_ and cycles_; it is held only to read or change them,
  // never across an exchange or a log write.
  mutable std::mutex mu_;
  std::vector<HostState> hosts_;  // by position in DomainList
  // Per family (A, AAAA): the parts that got an address so far.
  uint64_t cycles_[2] = {0, 0};
  // The positions in DomainList of the A hosts and of the AAAA hosts;
  // read-only after construction.
  std::vector<size_t> a_hosts_;
  std::vector<size_t> aaaa_hosts_;

};

}  // namespace vexal

#endif  // VEXAL_CYCLE_H_
