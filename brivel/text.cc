#include "brivel/text.h"

#include <cstdint>

namespace brivel {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

// Decodes the UTF-8 sequence starting at `s[i]`. Returns its length and sets
// `r`, or returns 1 with r = U+FFFD for an invalid byte (never space).
size_t DecodeAt(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    r = 0xFFFD;
    return 1;
  }
  if (i + n > s.size()) {
    r = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      r = 0xFFFD;
      return 1;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = 0xFFFD;
    return 1;
  }
  return n;
}

}  // namespace

size_t LeadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  char32_t r;
  const size_t n = DecodeAt(text, 0, r);
  return IsSpaceRune(r) ? n : 0;
}

size_t TrailingSpaceLength(std::string_view text) {
  // A white-space character is at most 3 bytes long; try the sequence
  // lengths that could end exactly at the last byte.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    char32_t r;
    if (DecodeAt(text, text.size() - n, r) == n && IsSpaceRune(r)) return n;
  }
  return 0;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t n = DecodeAt(text, i, r);
    if (n == 1 && r == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpaceLength(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace brivel
