// IP address text: parsing and the canonical form.
#ifndef VEXAL_IPTEXT_H_
#define VEXAL_IPTEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexal {

struct IpAddress {
  // IPv4 addresses are stored as IPv4-mapped IPv6 (::ffff:a.b.c.d).
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// Parses a whole text as one address. IPv4: four decimal parts of 0..255,
// leading zeros read in decimal. IPv6: the RFC 4291 text forms (one "::" at
// most, an embedded IPv4 tail), no zone, no brackets. The first "." or ":"
// decides the family. Returns nullopt for anything else.
std::optional<IpAddress> ParseIp(std::string_view text);

// True for an IPv4 address and for an IPv4-mapped IPv6 one (the two are
// stored alike): ten zero bytes, two bytes 0xff, then the IPv4 address.
bool IsIpv4Mapped(const IpAddress& address);

// Whether an IPv4 address (IsIpv4Mapped) is public: outside 0.0.0.0/8,
// 10.0.0.0/8, 100.64.0.0/10 (carrier-grade NAT), 127.0.0.0/8,
// 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 and 224.0.0.0/3. The
// documentation ranges count as public. False for IPv6.
bool IsPublicIpv4(const IpAddress& address);

// Whether an IPv6 address (not IPv4-mapped) is global unicast: 2000::/3.
bool IsGlobalUnicastIpv6(const IpAddress& address);

// Whether an echo service's answer can be a host's address at all. Not for
// IPv4 in 0.0.0.0/8, 127.0.0.0/8 or 224.0.0.0/3, nor for the IPv6
// addresses ::, ::1 and ff00::/8. Private addresses can: an internal echo
// service may mean them.
bool CanBeHostAddress(const IpAddress& address);

// The address whose first 64 bits are those of `prefix` and whose last 64
// bits are those of `host_id` (both IPv6).
IpAddress WithHostId(const IpAddress& prefix, const IpAddress& host_id);

// Dotted decimal for IPv4 and IPv4-mapped IPv6; RFC 5952 otherwise (lower
// case, the first of the longest runs of two or more zero groups as "::").
std::string CanonicalIp(const IpAddress& address);

}  // namespace vexal

#endif  // VEXAL_IPTEXT_H_
