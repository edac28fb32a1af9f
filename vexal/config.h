// The configuration file: the DNSPod API token and the hosts to keep updated.
//
//   [common]            id, token: the API token's ID and text
//   [domain<label>]     domain, prefix: one host (the label only tells
//                       sections apart); type: A (the default) or AAAA
#ifndef VEXAL_CONFIG_H_
#define VEXAL_CONFIG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/record_type.h"

namespace vexal {

// One configured host: the record `Prefix` of type `Type` inside the zone
// `Domain`.
struct DomainConfig {
  std::string Domain;
  std::string Prefix;
  RecordType Type = RecordType::kA;

  bool operator==(const DomainConfig&) const = default;
};

struct Config {
  // "<id>,<token>", or "" unless the file gives both parts.
  std::string LoginToken;
  // Hosts in the order their sections first appear; each has both fields
  // non-empty.
  std::vector<DomainConfig> DomainList;

  // True when there is no token or no host: nothing to do.
  bool Empty() const;
};

// The record type that a host section's "type" value names: A when the
// value is empty, else "A" or "AAAA" without regard to ASCII letter case;
// nullopt for any other value.
std::optional<RecordType> RecordTypeOf(std::string_view value);

// The configuration that the INI text `ini` gives. Never fails: host
// sections lacking "domain" or "prefix", or whose "type" RecordTypeOf does
// not know, are passed over silently; text without a usable token or host
// gives an Empty Config.
Config ConfigFromText(std::string_view ini);

// The largest configuration file read: 1 MiB.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// Reads the configuration file at `path`, then as ConfigFromText. Never
// fails: a missing or unreadable file gives an Empty Config, and so does a
// file of more than kMaxConfigBytes bytes or one that never ends
// (/dev/zero), of which no more than kMaxConfigBytes + 1 bytes are read.
// The document read from the file is gone when the call returns, and the
// memory it took is handed back to the system: what stays is the Config,
// whose strings are copies of its values alone.
Config GetIniConfig(const std::string& path);

}  // namespace vexal

#endif  // VEXAL_CONFIG_H_
