// Fuzz target: the IP address text parser and the canonical form. The input
// is the text.
//
// Checked on every accepted text:
//   - the canonical form parses back to the same address (the same 16
//     bytes) and is a fixed point of CanonicalIp(ParseIp(.));
//   - the C library reads the text the same way once the leading zeros that
//     the parser allows (and inet_pton does not) are taken out of each
//     number;
//   - the canonical form is the C library's (inet_ntop, which follows
//     RFC 5952), except that IPv4-mapped addresses come out as plain IPv4
//     and the C library's "::a.b.c.d" form for addresses with only the last
//     two groups set is not used;
// and on every text the C library accepts (it allows no leading zeros in
// IPv4 numbers nor more than four digits in an IPv6 group): the parser
// accepts it too, with the same address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vexal/iptext.h"

namespace {

using vexal::IpAddress;

[[noreturn]] void Die(const char* what, std::string_view text) {
  std::fprintf(stderr, "iptext_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// `number` (decimal or hex digits) without its leading zeros; "0" for zero.
std::string Unpadded(std::string_view number) {
  while (number.size() > 1 && number[0] == '0') number.remove_prefix(1);
  return std::string(number);
}

// `text` with the leading zeros of every number taken out: of each dotted
// decimal part and of each colon-separated group.
std::string StripZeros(std::string_view text) {
  std::string out;
  std::string_view number;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == ':') {
      if (!number.empty()) out += Unpadded(number);
      if (i < text.size()) out += text[i];
      number = {};
    } else {
      number = text.substr(i - number.size(), number.size() + 1);
    }
  }
  return out;
}

// The C library's reading: the family as ParseIp picks it (the first "."
// or ":"), IPv4 as IPv4-mapped IPv6.
std::optional<IpAddress> LibcParse(const std::string& text) {
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string::npos) return std::nullopt;
  IpAddress address;
  if (text[sep] == '.') {
    uint8_t v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
    address.bytes[10] = 0xFF;
    address.bytes[11] = 0xFF;
    std::memcpy(&address.bytes[12], v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

// inet_ntop's text for `address`, as CanonicalIp would write it: IPv4 for
// IPv4-mapped addresses; nullopt where the two forms differ on purpose.
std::optional<std::string> LibcCanonical(const IpAddress& address) {
  const auto& b = address.bytes;
  bool v4_mapped = b[10] == 0xFF && b[11] == 0xFF;
  bool zero_head = true;  // the first twelve bytes are zero
  for (int k = 0; k < 12; ++k) {
    if (k < 10 && b[k] != 0) v4_mapped = false;
    if (b[k] != 0) zero_head = false;
  }
  char text[INET6_ADDRSTRLEN];
  if (v4_mapped) {
    if (inet_ntop(AF_INET, &b[12], text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  // "::a.b.c.d" in the C library; groups in hex here.
  if (zero_head && (b[12] != 0 || b[13] != 0)) return std::nullopt;
  if (inet_ntop(AF_INET6, b.data(), text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<IpAddress> parsed = vexal::ParseIp(text);
  // inet_pton reads a C string: texts with NUL bytes are the parser's alone.
  const bool libc_comparable = text.find('\0') == std::string_view::npos;

  if (libc_comparable) {
    const std::optional<IpAddress> libc = LibcParse(std::string(text));
    if (libc && (!parsed || *parsed != *libc)) Die("the C library reads it otherwise", text);
  }
  if (!parsed) return 0;

  const std::string canonical = vexal::CanonicalIp(*parsed);
  const std::optional<IpAddress> again = vexal::ParseIp(canonical);
  if (!again || *again != *parsed) Die("canonical form reads back otherwise", text);
  if (vexal::CanonicalIp(*again) != canonical) Die("canonical form is no fixed point", text);
  if (const auto libc = LibcCanonical(*parsed); libc && *libc != canonical) {
    Die(("canonical form differs from inet_ntop's " + *libc).c_str(), canonical);
  }

  if (libc_comparable) {
    const std::optional<IpAddress> libc = LibcParse(StripZeros(text));
    if (!libc || *libc != *parsed) Die("the C library disagrees without leading zeros", text);
    const std::optional<IpAddress> libc_canonical = LibcParse(canonical);
    if (!libc_canonical || *libc_canonical != *parsed) {
      Die("the C library reads the canonical form otherwise", canonical);
    }
  }
  return 0;
}
