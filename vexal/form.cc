#include "vexal/form.h"

namespace vexal {
namespace {

void AppendEscaped(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {  // std::map: byte order
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      AppendEscaped(out, name);
      out.push_back('=');
      AppendEscaped(out, value);
    }
  }
  return out;
}

}  // namespace vexal
