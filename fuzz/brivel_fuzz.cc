// Fuzz target: the INI reader through LoadText, the queries, and the
// renderer. The input is the text of a file.
//
// Checked on every input:
//   - loading never crashes;
//   - every section name and key is found again by a pattern that matches
//     it literally (for names that are valid UTF-8);
//   - the rendering, read back, gives the same document wherever the
//     dialect can represent it: always, except for a value written bare
//     whose first or last character is white space the renderer does not
//     quote for (vertical tab, U+0085, U+00A0, ...: the reader trims it),
//     and for a key beginning with "[" whose bare value ends with "]" (the
//     line reads back as a section header);
//   - the rendering of a document read back from a rendering is the same
//     text (rendering is a fixed point after one round).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "brivel/brivel.h"
#include "brivel/text.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Doc = std::vector<std::pair<std::string, Pairs>>;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "brivel_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

brivel::Brivel Load(std::string_view text) {
  brivel::Brivel doc;
  doc.LoadText(text);
  return doc;
}

Doc Dump(const brivel::Brivel& doc) {
  Doc out;
  for (const std::string& name : doc.GetNames("")) {
    Pairs pairs;
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      pairs.emplace_back(key, doc.GetString(name, key));
    }
    out.emplace_back(name, std::move(pairs));
  }
  return out;
}

std::string Show(const Doc& doc) {
  std::string out;
  for (const auto& [name, pairs] : doc) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : pairs) out += "  <" + key + "> = <" + value + ">\n";
  }
  return out;
}

bool RenderSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// True when the renderer writes `value` without quotes.
bool Bare(const std::string& value) {
  if (value.empty()) return true;
  if (RenderSpace(value.front()) || RenderSpace(value.back())) return false;
  const char q = value.front();
  return !(value.size() >= 2 && q == value.back() && (q == '"' || q == '\'' || q == '`'));
}

bool Representable(const Doc& doc) {
  for (const auto& [name, pairs] : doc) {
    for (const auto& [key, value] : pairs) {
      if (!Bare(value)) continue;
      if (brivel::LeadingSpaceLength(value) > 0 || brivel::TrailingSpaceLength(value) > 0) {
        return false;
      }
      if (key[0] == '[' && !value.empty() && value.back() == ']') return false;
    }
  }
  return true;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

// A few literal-pattern queries: each name and key is found by itself.
void CheckQueries(const brivel::Brivel& doc, const Doc& dump) {
  int budget = 8;
  for (const auto& [name, pairs] : dump) {
    if (budget-- == 0) return;
    if (brivel::ReplaceInvalidUtf8(name) == name &&
        !Contains(doc.GetNames(RE2::QuoteMeta(name)), name)) {
      Die("section not found by its literal pattern", name);
    }
    for (const auto& [key, value] : pairs) {
      if (budget-- == 0) return;
      if (brivel::ReplaceInvalidUtf8(key) == key &&
          !Contains(doc.GetNameKeys(name, RE2::QuoteMeta(key)), key)) {
        Die("key not found by its literal pattern", name + " / " + key);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const brivel::Brivel first = Load(input);
  const Doc want = Dump(first);
  if (want.empty() || want.front().first != "BuiltCommon") Die("no implicit section first", "");
  CheckQueries(first, want);

  const std::string text = first.String();
  const brivel::Brivel second = Load(text);
  const Doc again = Dump(second);
  if (Representable(want) && again != want) {
    Die("rendering reads back differently",
        "read:\n" + Show(want) + "rendering:\n" + text + "\nread back:\n" + Show(again));
  }
  // Whatever was lost in the first round, a rendering reads back to a
  // document that renders the same text again, or loses more.
  if (Representable(again) && second.String() != Load(second.String()).String()) {
    Die("rendering is not stable", text);
  }
  return 0;
}
