// The update cycle: learn the public addresses and bring every configured
// host's record to the address of its family (A hosts to the IPv4 address,
// AAAA hosts to the IPv6 address), one log line per outcome.
#ifndef VEXAL_CYCLE_H_
#define VEXAL_CYCLE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "vexal/config.h"
#include "vexal/dnspod.h"
#include "vexal/http.h"
#include "vexal/logger.h"

namespace vexal {

// The address each configured host was last brought to, by position in
// DomainList; "" until the host's first successful update. Values are only
// ever replaced, never cleared, and are lost with the process. Thread-safe:
// mu_ guards addresses_ and is held only to copy values in or out.
class PublishedAddresses {
 public:
  explicit PublishedAddresses(size_t hosts) : addresses_(hosts) {}

  // A copy of every host's value.
  std::vector<std::string> Copy() const;

  // Sets host number `host` (< the number of hosts) to `address`.
  void Store(size_t host, const std::string& address);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> addresses_;  // guarded by mu_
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
  //   alone. If every host of the family was last brought to that address,
  //   writes the unchanged line with it and ends the part. Otherwise, in
  //   configuration order, passes over the family's hosts already at the
  //   address and calls SetDdnsRecord for each other one, writing its
  //   success or failure line and, after a success, recording the address
  //   for that host.
  // A configuration of A hosts alone makes exactly the one IPv4 lookup.
  // No lock is held across an exchange or a log write. Never fails as a
  // whole; error texts are never logged.
  void UpdateDnspodRecords();

  // A copy of the per-host published addresses, in configuration order.
  std::vector<std::string> Published() const { return published_.Copy(); }

 private:
  // One family's part of a cycle, once its address `ip` is known: the
  // per-host loop over `hosts` (positions in DomainList, in order).
  void UpdateHosts(const std::string& ip, const std::vector<size_t>& hosts);

  DNSPod& client_;
  const Config& config_;
  HttpClient& http_;
  const std::string echo_url_;
  const std::string echo6_url_;
  Logger& logger_;
  PublishedAddresses published_;
  // The positions in DomainList of the A hosts and of the AAAA hosts;
  // read-only after construction.
  std::vector<size_t> a_hosts_;
  std::vector<size_t> aaaa_hosts_;
};

}  // namespace vexal

#endif  // VEXAL_CYCLE_H_
