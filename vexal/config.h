// The configuration file: the DNSPod API token and the hosts to keep updated.
//
//   [common]            id, token: the API token's ID and text (the legacy
//                       API); secret_id, secret_key: API 3.0's key pair,
//                       endpoint = intl its international endpoint;
//                       ipv4, ipv6: where each family's address comes from;
//                       create: every host's, unless its section says
//   [domain<label>]     domain, prefix: one host (the label only tells
//                       sections apart); type: A (the default) or AAAA;
//                       host_id: an AAAA host's own interface identifier;
//                       line: the line its record is on; record_id: its
//                       record's id; create: whether a missing record is
//                       made; ipv4 (A host), ipv6 (AAAA host): its own
//                       sources
//   [notify<label>]     a target told of changes and failures
//                       (vexal/notify_target.h)
#ifndef VEXAL_CONFIG_H_
#define VEXAL_CONFIG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexal/error.h"
#include "vexal/iptext.h"
#include "vexal/notify_target.h"
#include "vexal/record_type.h"

namespace vexal {

// One place a family's address comes from.
struct SourceConfig {
  enum class Kind : uint8_t {
    kEcho,       // Value: an http:// or https:// URL of an echo service
    kInterface,  // Value: the name of a local network interface
  };
  Kind kind = Kind::kEcho;
  std::string Value;

  bool operator==(const SourceConfig&) const = default;
};

// One configured host: the record `Prefix` of type `Type` inside the zone
// `Domain`.
struct DomainConfig {
  std::string Domain;
  std::string Prefix;
  RecordType Type = RecordType::kA;
  // An AAAA host on the network behind: its record's value is the first 64
  // bits of the family's address followed by the last 64 bits of HostId,
  // whose first 64 bits are zero.
  std::optional<IpAddress> HostId = std::nullopt;
  // The name of the line the host's record is on ("电信"), compared byte
  // for byte with the listed lines; "": the first record of any line.
  std::string Line = {};
  // The id of the host's record (decimal digits); "": none, the record is
  // found by name, type and line.
  std::string RecordId = {};
  // Whether a record missing from the listing is created (on Line, or the
  // default line), once.
  bool Create = false;
  // The host's own sources of its family's address (its section's "ipv4"
  // for an A host, "ipv6" for an AAAA host), tried in order in place of
  // the family's; empty: the family's. Hosts with equal sources share one
  // look-up per pass.
  std::vector<SourceConfig> Sources = {};

  bool operator==(const DomainConfig&) const = default;
};

// The words of `value` separated by ASCII white space (blank, tab, line
// breaks, vertical tab, form feed), as views into `value`.
std::vector<std::string_view> Words(std::string_view value);

// The source that a word of an "ipv4" or "ipv6" value names: "interface:"
// followed by an interface name (1 to 15 bytes, none of them "/", ":" or
// white space, and neither "." nor ".."), or an http:// or https:// URL
// with a host name or bracketed IPv6 address, an optional port of 1 to 5
// digits, and an optional path, query or fragment of printable ASCII.
// nullopt for anything else.
std::optional<SourceConfig> SourceOf(std::string_view word);

// The account a configuration speaks to the provider with: the form API's
// token, or API 3.0's key pair and its endpoint. The one value that carries
// the credentials from the file to the provider factory (MakeProvider): its
// texts are overwritten (Cleanse) when it is dropped or assigned over,
// moved-from ones included. Copies are as safe as the original, and as
// many copies of the secrets as there are values.
struct ProviderConfig {
  ProviderConfig() = default;
  // The form API's token alone: `login_token` is "<id>,<token>".
  ProviderConfig(std::string login_token) : LoginToken(std::move(login_token)) {}
  ProviderConfig(const char* login_token) : LoginToken(login_token) {}
  // A token (may be ""), and API 3.0's key pair on its endpoint.
  ProviderConfig(std::string login_token, std::string secret_id, std::string secret_key,
                 bool intl = false)
      : LoginToken(std::move(login_token)),
        SecretId(std::move(secret_id)),
        SecretKey(std::move(secret_key)),
        Intl(intl) {}
  ProviderConfig(const ProviderConfig&) = default;
  ProviderConfig(ProviderConfig&&) noexcept = default;
  // By value: what `*this` held goes with `other`, and is overwritten there.
  ProviderConfig& operator=(ProviderConfig other) noexcept;
  ~ProviderConfig();

  // "<id>,<token>", or "" unless the file gives both parts.
  std::string LoginToken;
  // The SecretId and SecretKey of DNSPod's current API (API 3.0), both
  // non-empty or both "": with them, API 3.0 is used, token or not.
  std::string SecretId;
  std::string SecretKey;
  // "endpoint = intl": API 3.0 on the international site's endpoint.
  bool Intl = false;

  // True when there is neither a token nor a key pair.
  bool Empty() const { return LoginToken.empty() && SecretId.empty(); }
  // Whether API 3.0 is used.
  bool UsesApi3() const { return !SecretId.empty(); }
  // Appends to `out` every field, each text after its length, so that two
  // values give the same bytes exactly when all their fields are equal. The
  // caller overwrites `out` (Cleanse) before it lets it go.
  void AppendAccount(std::string& out) const;
};

struct Config {
  // The account: its credentials and endpoint.
  ProviderConfig Account;
  // Hosts in the order their sections first appear; each has both fields
  // non-empty.
  std::vector<DomainConfig> DomainList;
  // Where the IPv4 (A hosts) and IPv6 (AAAA hosts) address comes from, each
  // source tried in order; empty: the built-in echo service of the family.
  std::vector<SourceConfig> Ipv4Sources = {};
  std::vector<SourceConfig> Ipv6Sources = {};
  // Lines for the log at start-up: each host section passed over for a
  // reason worth telling (a host_id that cannot be used, a source that is
  // none), and each key of a host section passed over.
  std::vector<std::string> Notices = {};
  // The [notify<label>] sections' targets, in order (NotifyTargetsOf).
  std::vector<NotifyTarget> NotifyTargets = {};

  // True when the account is Empty, or there is no host: nothing to do.
  bool Empty() const;
};

// The record type that a host section's "type" value names: A when the
// value is empty, else "A" or "AAAA" without regard to ASCII letter case;
// nullopt for any other value.
std::optional<RecordType> RecordTypeOf(std::string_view value);

// The switch that a "create" value names: yes/true/1 or no/false/0,
// without regard to ASCII letter case; nullopt for any other value, the
// empty one included.
std::optional<bool> SwitchOf(std::string_view value);

// The configuration that the INI text `ini` gives, read past a UTF-8
// byte-order mark at its very start (one, which editors on Windows write;
// the INI document itself keeps it as text). Host sections lacking
// "domain" or "prefix", or whose "type" RecordTypeOf does not know, are
// passed over silently; a section whose "host_id" is not an IPv6 address
// with its first 64 bits zero, or that gives one to an A host, is passed
// over with a line in Notices, and so is a section whose own "ipv4" (A
// host) or "ipv6" (AAAA host) has a word that is not a source (SourceOf),
// and a [notify<label>] section that NotifyTargetsOf passes over; the
// other family's key in a host section is passed over (the host kept)
// with a line in Notices. Text without a usable token or host gives
// an Empty Config. Fails only when a word of "ipv4" or "ipv6" in [common]
// is not a source (SourceOf), with the line
// "配置项<key>的值无效：<value>" naming the key and its whole value.
Result<Config> ConfigFromText(std::string_view ini);

// The largest configuration file read: 1 MiB.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// Reads the configuration file at `path`, then as ConfigFromText, failing
// only as that does: a missing or unreadable file gives an Empty Config,
// and so does a
// file of more than kMaxConfigBytes bytes or one that never ends
// (/dev/zero), of which no more than kMaxConfigBytes + 1 bytes are read.
// The document read from the file is gone when the call returns, and the
// memory it took is handed back to the system: what stays is the Config,
// whose strings are copies of its values alone.
Result<Config> GetIniConfig(const std::string& path);

}  // namespace vexal

#endif  // VEXAL_CONFIG_H_
