#include "vexal/form.h"

namespace vexal {

void AppendPercentEncoded(std::string& out, std::string_view value, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {  // std::map: byte order
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      AppendPercentEncoded(out, name, true);
      out.push_back('=');
      AppendPercentEncoded(out, value, true);
    }
  }
  return out;
}

}  // namespace vexal
