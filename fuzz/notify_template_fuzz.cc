// Fuzz target: the templates of the notification targets. The input is
// NUL-separated: a template, then the values of {message} and {host}.
//
// Checked on every input: a template that names no placeholder comes back
// unchanged in every context; the value of a placeholder in a URL or a form
// is written only in characters that cannot end its part of the URL or its
// field, and decodes back to the value; in a JSON body, inside a string and
// outside one, the filled body is JSON that reads back the values (each
// byte that is not UTF-8 as U+FFFD).
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/text.h"
#include "fuzz/percent_decode.h"
#include "vexal/notify_target.h"

namespace {

using vexal::TemplateContext;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "notify_template_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 3> parts;
  size_t start = 0;
  for (size_t i = 0; i < parts.size() && start <= input.size(); ++i) {
    const size_t nul = input.find('\0', start);
    parts[i] = std::string(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  vexal::Notification n;
  n.message = parts[1];
  n.host = parts[2];
  n.type = "AAAA";
  n.time = "2027/01/02 20:00:00";

  const std::string& text = parts[0];
  bool names_one = false;
  for (const char* name :
       {"{event}", "{host}", "{type}", "{address}", "{previous}", "{message}", "{time}"}) {
    names_one = names_one || text.find(name) != std::string::npos;
  }
  for (const TemplateContext c : {TemplateContext::kUrl, TemplateContext::kForm,
                                  TemplateContext::kJson, TemplateContext::kPlain}) {
    const std::string filled = vexal::FillTemplate(text, n, c);
    if (!names_one && filled != text) Die("a template without placeholders changed", text);
  }

  for (const bool form : {false, true}) {
    const std::string filled = vexal::FillTemplate(
        "a={message}&b={host}", n, form ? TemplateContext::kForm : TemplateContext::kUrl);
    const size_t amp = filled.find('&');
    if (amp == std::string::npos || filled.find('&', amp + 1) != std::string::npos ||
        !filled.starts_with("a=") || filled.compare(amp, 3, "&b=") != 0) {
      Die("a value ends its field", filled);
    }
    const auto blank = form ? fuzz_support::Blank::kPlus : fuzz_support::Blank::kPercent;
    const std::string_view f(filled);
    if (fuzz_support::PercentDecode(f.substr(2, amp - 2), blank) != n.message ||
        fuzz_support::PercentDecode(f.substr(amp + 3), blank) != n.host) {
      Die("a value does not decode back", filled);
    }
  }

  const std::string body =
      vexal::FillTemplate(R"({"m":"<{message}>","h":{host},"t":"{type}"})", n,
                          TemplateContext::kJson);
  if (!nlohmann::json::accept(body)) Die("the filled JSON body is not JSON", body);
  const nlohmann::json json = nlohmann::json::parse(body);
  if (json["m"] != "<" + brivel::ReplaceInvalidUtf8(n.message) + ">" ||
      json["h"] != brivel::ReplaceInvalidUtf8(n.host) || json["t"] != "AAAA") {
    Die("the JSON body reads back other values", body);
  }
  return 0;
}
