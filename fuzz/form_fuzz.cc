// Fuzz target: the form encoder. The input is a form: NUL-separated fields,
// taken in pairs as (name, value); a name without a value adds the name
// with no values.
//
// Checked on every input: the encoding holds only the characters the
// encoding allows, and decoding it gives every (name, value) pair of the
// form, names in byte order and each name's values in list order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/percent_decode.h"
#include "vexal/form.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "form_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The pairs of an encoded form, in order; nullopt when it is malformed.
std::optional<Pairs> Decode(std::string_view body) {
  Pairs out;
  if (body.empty()) return out;
  for (;;) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = fuzz_support::PercentDecode(pair.substr(0, eq), fuzz_support::Blank::kPlus);
    auto value = fuzz_support::PercentDecode(pair.substr(eq + 1), fuzz_support::Blank::kPlus);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t nul = input.find('\0', start);
      fields.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  vexal::Form form;
  Pairs want;
  for (size_t i = 0; i < fields.size(); i += 2) {
    auto& values = form[fields[i]];
    if (i + 1 < fields.size()) {
      values.push_back(fields[i + 1]);
      want.emplace_back(fields[i], fields[i + 1]);
    }
  }
  // The pairs in the order the encoding must give them: names by their
  // bytes (unsigned), each name's values as added.
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  });

  const std::string body = vexal::EncodeForm(form);
  const std::optional<Pairs> got = Decode(body);
  if (!got) Die("malformed encoding", body);
  if (*got != want) Die("encoding decodes to another form", body);
  return 0;
}
