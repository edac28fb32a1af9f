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

// Dotted decimal for IPv4 and IPv4-mapped IPv6; RFC 5952 otherwise (lower
// case, the first of the longest runs of two or more zero groups as "::").
std::string CanonicalIp(const IpAddress& address);

}  // namespace vexal

#endif  // VEXAL_IPTEXT_H_
