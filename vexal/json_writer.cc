#include "vexal/json_writer.h"

#include <charconv>

#include "brivel/text.h"

namespace vexal {

void JsonObjectWriter::Add(std::string_view key, std::string_view text) {
  AddKey(key);
  AddString(text);
}

void JsonObjectWriter::Add(std::string_view key, uint64_t number) {
  AddKey(key);
  char digits[20];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, end.ptr);
}

std::optional<std::string> JsonObjectWriter::Text() const {
  if (!valid_) return std::nullopt;
  return out_ + '}';
}

void JsonObjectWriter::AddKey(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  AddString(key);
  out_ += ':';
}

void JsonObjectWriter::AddString(std::string_view text) {
  out_ += '"';
  if (!AppendJsonEscaped(out_, text, IllFormedUtf8::kFail)) {
    valid_ = false;
    return;
  }
  out_ += '"';
}

bool AppendJsonEscaped(std::string& out, std::string_view text, IllFormedUtf8 ill_formed) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const brivel::Utf8Char c = brivel::DecodeUtf8(text);
    if (!c.code_point) {
      if (ill_formed == IllFormedUtf8::kFail) return false;
      out += "\\ufffd";
      text.remove_prefix(c.length);
      continue;
    }
    const char32_t r = *c.code_point;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20) {
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else {
          out.append(text.substr(0, c.length));
        }
    }
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace vexal
