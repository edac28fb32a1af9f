// Where a family's address comes from: an echo service over HTTP(S), or a
// local network interface read from the kernel. A family tries its sources
// in order until one gives an address.
#ifndef VEXAL_SOURCE_H_
#define VEXAL_SOURCE_H_

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/config.h"
#include "vexal/error.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/netlink.h"
#include "vexal/record_type.h"

namespace vexal {

// One source of one family's address. Implementations are thread-safe:
// cycles that overlap may look up at the same time.
class AddressSource {
 public:
  virtual ~AddressSource() = default;

  // The family's address now, in canonical text form (CanonicalIp). An
  // error (never logged) when this source gives none.
  virtual Result<std::string> Lookup() = 0;

  // The local interface this source reads, whose address events should
  // start a look-up; "" for a source that has none.
  virtual std::string_view Interface() const { return {}; }
};

// The echo service at `url`, asked as GetPublicNetworkIp (IPv4) or
// GetPublicNetworkIpv6 (IPv6) ask it. With `family_only`, an IPv4
// source's IPv6 answer is "ip not found" too, so that the next source of a
// list is tried; without it (the built-in echo service of a family without
// sources) the answer is taken as GetPublicNetworkIp takes it. `http` must
// outlive the source.
std::unique_ptr<AddressSource> NewEchoSource(HttpClient& http, std::string url,
                                             bool ipv6, bool family_only);

// The interface `name`, read through `nl` (ReadInterface) on every look-up
// and picked from by PickIpv4 or PickIpv6. Gives nothing when the interface
// is missing, down, or has no address the rule takes; one log line says so
// when that starts (and again only after the interface has given an address
// or the reason has changed):
//   "接口<name>不存在"                    no such interface
//   "接口<name>未启用"                    the interface is down
//   "接口<name>没有可用的IPv4地址"        (or IPv6) nothing the rule takes
//   "无法读取接口<name>的地址"            the kernel's answer could not be had
// An IPv4 address the rule passes over (not public) gets the line
// "接口<name>的地址<address>不是公网地址，已跳过" once per distinct address.
// `nl` and `logger` must outlive the source.
std::unique_ptr<AddressSource> NewInterfaceSource(Rtnetlink& nl, std::string name,
                                                  bool ipv6, Logger& logger);

// The sources `configured` names for a family (ipv6 or not), in order,
// echo services `family_only`; the echo service `default_url` alone, not
// `family_only`, when `configured` is empty. `http`, `nl`
// and `logger` must outlive the sources.
std::vector<std::unique_ptr<AddressSource>> MakeSources(
    const std::vector<SourceConfig>& configured, const std::string& default_url,
    bool ipv6, HttpClient& http, Rtnetlink& nl, Logger& logger);

// One address family the updater keeps records of: the record type it
// sets, and where its address comes from.
// A family may come as several groups: one for the hosts on the family's
// own sources, and one for each distinct list of hosts' own sources
// (DomainConfig::Sources).
struct Family {
  RecordType type = RecordType::kA;
  std::vector<std::unique_ptr<AddressSource>> sources;
  // The hosts' own sources this group was made of; empty: the family's own
  // group, of the hosts without sources of their own.
  std::vector<SourceConfig> own = {};

  // Tries the sources in order; the first address one gives. Fails with the
  // last source's error when none gives one.
  Result<std::string> Lookup() const;
};

// The groups of the families that `config` gives, in this order: the A
// family's own group (its sources Ipv4Sources, or the echo service
// `echo_url` when there are none, as MakeSources makes them), one group
// for each distinct Sources of A hosts, in the order of the hosts that
// first name them, then the same for AAAA (Ipv6Sources, `echo6_url`).
// Hosts whose Sources equal their family's own sources get no group of
// their own. `http`, `nl` and `logger` must outlive the sources.
std::vector<Family> MakeFamilies(const Config& config, const std::string& echo_url,
                                 const std::string& echo6_url, HttpClient& http, Rtnetlink& nl,
                                 Logger& logger);

// The two families over the echo services alone: A at `echo_url`, AAAA at
// `echo6_url`. `http` must outlive them.
std::vector<Family> EchoFamilies(HttpClient& http, const std::string& echo_url,
                                 const std::string& echo6_url);

}  // namespace vexal

#endif  // VEXAL_SOURCE_H_
