// Fuzz target: the option parser, the usage text and Quote. The input is an
// argument list, the arguments separated by NUL bytes.
//
// Checked on every input:
//   - ParseFlags agrees with a model of the documented rules (result or
//     exact error text);
//   - Quote's output is valid UTF-8 in double quotes with no control byte,
//     and reading its escapes back gives the input, byte for byte;
//   - Usage is the documented text around Quote of the default.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/flags.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "flags_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The rules, one argument at a time: options end at a non-option or "-"
// (left alone) and at "--" (consumed); "-name" and "--name", with "=value"
// after a name of at least one character; -c takes the next argument when
// it has no "=value"; -h and -help ask for the usage.
vexal::Result<std::string> Model(std::vector<std::string_view> args,
                                 const std::string& default_path) {
  std::string path = default_path;
  while (!args.empty()) {
    const std::string_view s = args.front();
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;
      minuses = 2;
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return vexal::Fail("bad flag syntax: " + std::string(s));
    }
    args.erase(args.begin());
    std::optional<std::string_view> value;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] == '=') {
        value = name.substr(i + 1);
        name = name.substr(0, i);
        break;
      }
    }
    if (name == "h" || name == "help") return vexal::Fail("");
    if (name != "c") return vexal::Fail("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (args.empty()) return vexal::Fail("flag needs an argument: -c");
      value = args.front();
      args.erase(args.begin());
    }
    path = std::string(*value);
  }
  return path;
}

// Decodes one UTF-8 sequence at the start of `s`: its length, or 0 when
// the first byte does not begin a valid sequence (overlong forms,
// surrogates and values past U+10FFFF are invalid).
size_t Utf8Length(std::string_view s, uint32_t& rune) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<uint32_t> Hex(std::string_view digits) {
  uint32_t v = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;  // Quote writes lower-case digits
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Reads a quoted text back: the escapes \a \b \f \n \r \t \v \\ \" \xNN
// (one byte), \uNNNN and \UNNNNNNNN (one code point); everything else
// literally. Fails on anything Quote never writes.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    uint32_t rune;
    const size_t n = Utf8Length(q, rune);
    if (n == 0 || rune < 0x20 || rune == 0x7F || rune == '"') return std::nullopt;
    if (rune != '\\') {
      out.append(q.substr(0, n));
      q.remove_prefix(n);
      continue;
    }
    if (q.size() < 2) return std::nullopt;
    const char e = q[1];
    q.remove_prefix(2);
    size_t digits = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    if (q.size() < digits) return std::nullopt;
    const std::optional<uint32_t> v = Hex(q.substr(0, digits));
    q.remove_prefix(digits);
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, *v);
    }
  }
  return out;
}

std::string Show(const vexal::Result<std::string>& r) {
  return r ? "path \"" + *r + "\"" : "error \"" + r.error().text + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t nul = input.find('\0', start);
      args.push_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  const std::string default_path = "/usr/bin/vexal.ini";
  const auto got = vexal::ParseFlags(std::span<const std::string_view>(args), default_path);
  const auto want = Model(args, default_path);
  if (got.has_value() != want.has_value() || (got && *got != *want) ||
      (!got && got.error().text != want.error().text)) {
    std::string detail = "args:";
    for (const auto a : args) detail += " <" + std::string(a) + ">";
    Die("ParseFlags differs from the rules", detail + "\ngot " + Show(got) + "\nwant " + Show(want));
  }

  const std::string quoted = vexal::Quote(input);
  const std::optional<std::string> back = Unquote(quoted);
  if (!back || *back != input) Die("Quote does not read back", quoted);

  const std::string_view program = args.empty() ? std::string_view() : args.front();
  const std::string_view path = args.size() < 2 ? std::string_view() : args[1];
  std::string usage = "Usage of " + std::string(program) + ":\n  -c string\n    \t";
  if (!path.empty()) usage += " (default " + vexal::Quote(path) + ")";
  usage += "\n";
  if (vexal::Usage(program, path) != usage) Die("usage text", vexal::Usage(program, path));
  return 0;
}
