// The object writer against nlohmann::ordered_json's dump(), the writer it
// stands in for: the same bytes, and failure on the same texts.
#include "vexal/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vexal {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> Dump(const Json& json) {
  try {
    return json.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `text` with every byte in hex, to show the failing input.
std::string Hex(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    out += ' ';
  }
  return out;
}

std::string Shown(const std::optional<std::string>& text) {
  return text ? *text : "(none)";
}

// `text` as the value, then as the key, beside nlohmann's dump of the same.
void ExpectSameAsNlohmann(const std::string& text) {
  JsonObjectWriter value;
  value.Add("k", text);
  const std::optional<std::string> want_value = Dump(Json{{"k", text}});
  EXPECT_EQ(Shown(value.Text()), Shown(want_value)) << "value: " << Hex(text);

  JsonObjectWriter key;
  key.Add(text, "v");
  const std::optional<std::string> want_key = Dump(Json{{text, "v"}});
  EXPECT_EQ(Shown(key.Text()), Shown(want_key)) << "key: " << Hex(text);
}

TEST(JsonObjectWriterTest, TextsAsNlohmannWritesThem) {
  std::vector<std::string> texts = {
      "",
      "example.com",
      "\"",
      "\\",
      "a\"b\\c\"",
      "/",  // not escaped
      "\x7F",
      "\x1F\x20\x7E\x7F",
      "\xC2\x80",                              // U+0080, the first 2-byte one
      "\xC3\xA9",                              // é
      "\xDF\xBF",                              // U+07FF
      "\xE0\xA0\x80",                          // U+0800, the first 3-byte one
      "\xE4\xB8\xAD\xE6\x96\x87",              // 中文
      "\xED\x9F\xBF",                          // U+D7FF, below the surrogates
      "\xEE\x80\x80",                          // U+E000, above them
      "\xEF\xBB\xBF",                          // U+FEFF
      "\xEF\xBF\xBF",                          // U+FFFF
      "\xF0\x90\x80\x80",                      // U+10000, the first 4-byte one
      "\xF0\x9F\x98\x80",                      // U+1F600
      "\xF4\x8F\xBF\xBF",                      // U+10FFFF
      "\xE9\xBB\x98\xE8\xAE\xA4",              // 默认
      // Ill-formed: overlong forms.
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      // Surrogates.
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB8\x80",
      // Above U+10FFFF.
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF",
      // Cut short, at the end and before another character.
      "\xC3", "\xE4\xB8", "\xF0\x9F\x98", "a\xC3", "\xC3z", "\xE4\xB8z", "\xF0\x9F\x98z",
      // Lone continuation bytes, and bytes no sequence starts with.
      "\x80", "\xBF", "a\x80z", "\xC3\xA9\xA9", "\xF8\x88\x80\x80\x80", "\xFE", "\xFF",
      // Ill-formed after well-formed text.
      "example.com\xFF",
  };
  // Every control byte, alone and between letters.
  for (int b = 0; b < 0x20; ++b) {
    texts.push_back(std::string(1, static_cast<char>(b)));
    texts.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
  }
  for (const std::string& text : texts) ExpectSameAsNlohmann(text);
}

TEST(JsonObjectWriterTest, MembersInOrderAsNlohmannWritesThem) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  JsonObjectWriter w;
  EXPECT_EQ(Shown(w.Text()), "{}");
  w.Add("Domain", "example.com");
  w.Add("Offset", uint64_t{0});
  w.Add("Limit", 3000);
  w.Add("Big", kMax);
  w.Add("Line", "\xE9\xBB\x98\xE8\xAE\xA4");
  w.Add("Domain", "again");  // written twice, as added
  // nlohmann keeps one member per key; the repeated one is checked by hand.
  const std::optional<std::string> want = Dump(Json{{"Domain", "example.com"},
                                                    {"Offset", uint64_t{0}},
                                                    {"Limit", 3000},
                                                    {"Big", kMax},
                                                    {"Line", "\xE9\xBB\x98\xE8\xAE\xA4"}});
  ASSERT_TRUE(want);
  EXPECT_EQ(Shown(w.Text()), want->substr(0, want->size() - 1) + R"(,"Domain":"again"})");
  EXPECT_EQ(Shown(w.Text()),
            "{\"Domain\":\"example.com\",\"Offset\":0,\"Limit\":3000,"
            "\"Big\":18446744073709551615,\"Line\":\"\xE9\xBB\x98\xE8\xAE\xA4\","
            "\"Domain\":\"again\"}");
}

TEST(JsonObjectWriterTest, OneIllFormedTextFailsTheWholeObject) {
  JsonObjectWriter w;
  w.Add("Domain", "example.com");
  w.Add("SubDomain", "\xED\xA0\x80");
  w.Add("Value", "192.0.2.1");
  w.Add("Ttl", 600);
  EXPECT_EQ(w.Text(), std::nullopt);
}

// The UTF-8 form of `r`, as the encoding pattern gives it for any value
// below 2^21, surrogates and values above U+10FFFF included.
std::string Utf8Form(uint32_t r) {
  const auto byte = [](uint32_t b) { return static_cast<char>(b); };
  if (r < 0x80) return {byte(r)};
  if (r < 0x800) return {byte(0xC0 | r >> 6), byte(0x80 | (r & 0x3F))};
  if (r < 0x10000) {
    return {byte(0xE0 | r >> 12), byte(0x80 | (r >> 6 & 0x3F)), byte(0x80 | (r & 0x3F))};
  }
  return {byte(0xF0 | r >> 18), byte(0x80 | (r >> 12 & 0x3F)), byte(0x80 | (r >> 6 & 0x3F)),
          byte(0x80 | (r & 0x3F))};
}

// Short strings of characters and single bytes: whole characters of each
// length (surrogates and values above U+10FFFF among them), sometimes cut
// short, and bytes that UTF-8 and JSON escaping turn on (range edges of lead
// and continuation bytes, controls, quote, backslash) or any byte, so that
// well-formed multi-byte text comes up as often as ill-formed.
TEST(JsonObjectWriterTest, RandomTextsAsNlohmannWritesThem) {
  static constexpr unsigned char kEdges[] = {
      0x00, 0x08, 0x0A, 0x1F, 0x20, '"',  '\\', 'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F,
      0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // Upper bounds of the code points drawn: each sequence length alike.
  static constexpr uint32_t kBounds[] = {0x80, 0x800, 0x10000, 0x110000, 0x200000};
  std::mt19937 random(20240611);  // fixed: the same texts on every run
  int well_formed_non_ascii = 0, ill_formed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (auto pieces = random() % 6; pieces > 0; --pieces) {
      const auto r = random();
      switch (r % 8) {
        case 0:
          text += static_cast<char>(r >> 8);
          break;
        case 1:
          text += static_cast<char>(kEdges[(r >> 8) % sizeof kEdges]);
          break;
        default: {
          std::string c = Utf8Form(static_cast<uint32_t>(random() % kBounds[(r >> 8) % 5]));
          if ((r >> 16) % 16 == 0) c.pop_back();
          text += c;
        }
      }
    }
    JsonObjectWriter w;
    w.Add("k", text);
    const std::optional<std::string> want = Dump(Json{{"k", text}});
    ASSERT_EQ(Shown(w.Text()), Shown(want)) << Hex(text);
    if (!want) {
      ++ill_formed;
    } else if (std::any_of(text.begin(), text.end(), [](char ch) { return ch & 0x80; })) {
      ++well_formed_non_ascii;
    }
  }
  // Both outcomes come up often enough to have been compared, success with
  // multi-byte characters.
  EXPECT_GT(well_formed_non_ascii, 4000);
  EXPECT_GT(ill_formed, 4000);
}

}  // namespace
}  // namespace vexal
