// The fuzz targets' own reading of percent-encoding, written apart from the
// encoder they check, and stricter than a server's: it takes only what the
// encoder may write.
#ifndef VEXAL_FUZZ_PERCENT_DECODE_H_
#define VEXAL_FUZZ_PERCENT_DECODE_H_

#include <optional>
#include <string>
#include <string_view>

namespace fuzz_support {

inline bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// How a blank is written: "+" (a form's names and values) or "%20".
enum class Blank { kPlus, kPercent };

// `s` decoded: "%XX" with upper-case hex digits is a byte, an unreserved
// character itself, and with Blank::kPlus "+" a blank. nullopt for any
// other character, and for an escaped byte that would have stood for
// itself (an unreserved character, or a blank with Blank::kPlus).
inline std::optional<std::string> PercentDecode(std::string_view s, Blank blank) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (blank == Blank::kPlus && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char byte = static_cast<char>(hi << 4 | lo);
      if (Unreserved(byte) || (blank == Blank::kPlus && byte == ' ')) return std::nullopt;
      out += byte;
      i += 2;
    } else if (Unreserved(s[i])) {
      out += s[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace fuzz_support

#endif  // VEXAL_FUZZ_PERCENT_DECODE_H_
