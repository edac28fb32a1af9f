#include "brivel/text.h"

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

// Whether `c` is a valid character that is white space.
bool IsSpace(const Utf8Char& c) {
  return c.code_point && IsSpaceRune(*c.code_point);
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view text) {
  if (text.empty()) return {std::nullopt, 0};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length; the second byte's range excludes the
  // overlong forms (after E0 and F0), the surrogates (after ED) and the
  // values above U+10FFFF (after F4). C0 and C1 would only start overlong
  // forms, F5..FF only values above U+10FFFF.
  size_t length;
  char32_t code_point;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code_point = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  if (text.size() < length) return {std::nullopt, 1};
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {std::nullopt, 1};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, length};
}

size_t LeadingSpaceLength(std::string_view text) {
  const Utf8Char c = DecodeUtf8(text);
  return IsSpace(c) ? c.length : 0;
}

size_t TrailingSpaceLength(std::string_view text) {
  // A white-space character is at most 3 bytes long; try the sequence
  // lengths that could end exactly at the last byte.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    const Utf8Char c = DecodeUtf8(text.substr(text.size() - n));
    if (c.length == n && IsSpace(c)) return n;
  }
  return 0;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    if (c.code_point) {
      out.append(text.substr(0, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(c.length);
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpaceLength(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace brivel
