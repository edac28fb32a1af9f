#include "vexal/iptext.h"

#include <cstddef>

namespace vexal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0..255 separated by single dots; leading zeros are
// read in decimal. The whole text must be the address.
bool ParseIpv4(std::string_view text, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return false;  // also keeps the sum from overflowing
      ++i;
    }
    if (i == start) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == text.size();
}

// The RFC 4291 text forms: groups of hex digits (value at most ffff, any
// number of leading zeros) separated by ":", at most one "::" standing for
// one or more zero groups, and an optional dotted IPv4 tail for the last 32
// bits, after six groups or anywhere after "::" where it fits.
bool ParseIpv6(std::string_view text, std::array<uint8_t, 16>& out) {
  std::array<uint8_t, 16> bytes{};
  int ellipsis = -1;  // byte index where "::" stands, if any
  size_t i = 0;
  size_t j = 0;  // bytes written
  if (text.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) {
      out = bytes;
      return true;
    }
  }
  while (j < 16) {
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size()) {
      const int d = HexValue(text[i]);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
      if (value > 0xFFFF) return false;
      ++i;
    }
    if (i == start) return false;
    if (i < text.size() && text[i] == '.') {
      // The group just read is the first part of an IPv4 tail.
      if (ellipsis < 0 && j != 12) return false;
      if (j + 4 > 16) return false;
      uint8_t v4[4];
      if (!ParseIpv4(text.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) bytes[j++] = v4[k];
      i = text.size();
      break;
    }
    bytes[j++] = static_cast<uint8_t>(value >> 8);
    bytes[j++] = static_cast<uint8_t>(value & 0xFF);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(j);
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing ":"
    }
  }
  if (i != text.size()) return false;
  if (j < 16) {
    if (ellipsis < 0) return false;
    // Move the groups after "::" to the end and zero the gap.
    const size_t gap = 16 - j;
    for (size_t k = j; k-- > static_cast<size_t>(ellipsis);) {
      bytes[k + gap] = bytes[k];
    }
    for (size_t k = static_cast<size_t>(ellipsis);
         k < static_cast<size_t>(ellipsis) + gap; ++k) {
      bytes[k] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  out = bytes;
  return true;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

void AppendHex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (value >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string_view::npos) return std::nullopt;
  IpAddress address;
  if (text[sep] == '.') {
    uint8_t v4[4];
    if (!ParseIpv4(text, v4)) return std::nullopt;
    address.bytes[10] = 0xFF;
    address.bytes[11] = 0xFF;
    for (int k = 0; k < 4; ++k) address.bytes[12 + k] = v4[k];
    return address;
  }
  if (!ParseIpv6(text, address.bytes)) return std::nullopt;
  return address;
}

bool IsIpv4Mapped(const IpAddress& address) {
  return IsV4Mapped(address.bytes);
}

namespace {

// Whether the IPv4 address `a.b.c.d` (bytes 12..15) lies in `net`/`bits`.
bool InV4(const IpAddress& address, uint32_t net, int bits) {
  const auto& b = address.bytes;
  const uint32_t v = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) |
                     (uint32_t{b[14]} << 8) | uint32_t{b[15]};
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == net;
}

bool IsIpv6Zero(const IpAddress& address, uint8_t last) {
  for (int k = 0; k < 15; ++k) {
    if (address.bytes[k] != 0) return false;
  }
  return address.bytes[15] == last;
}

}  // namespace

bool IsPublicIpv4(const IpAddress& address) {
  if (!IsIpv4Mapped(address)) return false;
  static constexpr struct {
    uint32_t net;
    int bits;
  } kNotPublic[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},
      {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16}, {0xe0000000, 3},
  };
  for (const auto& range : kNotPublic) {
    if (InV4(address, range.net, range.bits)) return false;
  }
  return true;
}

bool IsGlobalUnicastIpv6(const IpAddress& address) {
  return !IsIpv4Mapped(address) && (address.bytes[0] & 0xe0) == 0x20;
}

bool CanBeHostAddress(const IpAddress& address) {
  if (IsIpv4Mapped(address)) {
    return !InV4(address, 0x00000000, 8) && !InV4(address, 0x7f000000, 8) &&
           !InV4(address, 0xe0000000, 3);
  }
  return !IsIpv6Zero(address, 0) && !IsIpv6Zero(address, 1) &&
         address.bytes[0] != 0xff;
}

IpAddress WithHostId(const IpAddress& prefix, const IpAddress& host_id) {
  IpAddress out = prefix;
  for (int k = 8; k < 16; ++k) out.bytes[k] = host_id.bytes[k];
  return out;
}

std::string CanonicalIp(const IpAddress& address) {
  const auto& b = address.bytes;
  std::string out;
  if (IsV4Mapped(b)) {
    for (int k = 12; k < 16; ++k) {
      if (k > 12) out.push_back('.');
      out += std::to_string(b[k]);
    }
    return out;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) {
    groups[g] = static_cast<unsigned>(b[2 * g] << 8 | b[2 * g + 1]);
  }
  // The first of the longest runs of two or more zero groups.
  int best_start = -1;
  int best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len) {
      best_start = g;
      best_len = end - g;
    }
    g = end;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (g > 0 && g != best_start + best_len) out.push_back(':');
    AppendHex(out, groups[g]);
  }
  return out;
}

}  // namespace vexal
