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
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  while (!text.empty()) {
    const brivel::Utf8Char c = brivel::DecodeUtf8(text);
    if (!c.code_point) {
      valid_ = false;
      return;
    }
    const char32_t r = *c.code_point;
    switch (r) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (r < 0x20) {
          out_ += "\\u00";
          out_ += kHex[r >> 4];
          out_ += kHex[r & 0xF];
        } else {
          out_.append(text.substr(0, c.length));
        }
    }
    text.remove_prefix(c.length);
  }
  out_ += '"';
}

}  // namespace vexal
