/*
 * Checks the UTF-8 decoder and the white-space and replacement functions with small tables of
 * hand-picked byte strings and with loops over whole ranges of input. Utf8 and EncodeAs turn
 * numbers into bytes for the inputs, the second one also in forms that must be rejected. Decode is
 * a second decoder, written separately, whose result the trimming functions must match. kSpaces is
 * the list of white space that both the trimming test and Decode rely on. Hex makes the bytes
 * readable in failure messages. The tests share only constants, so they can run in any order.
 */
#include "brivel/text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brivel {
namespace {

// Two upper-case digits and a space for each byte, the last one included: "\xC2\x85" gives "C2 85
// ".
std::string Hex(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // Where char is signed, a byte from 0x80 up would be negative and index before the start of
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
    out += ' ';
  }
  return out;
}

// UTF-8 encoding of one code point.
std::string Utf8(char32_t r) {
  // Picks the shortest form by range but does not check for surrogates or values above U+10FFFF,
  // so callers pass only real code points. For U+00E9 the top bits give C0 | 3 = C3 and the low
  // six bits 80 | 29 = A9.
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

// The `length`-byte UTF-8 form of `r`, whether or not it is the shortest
// one or a valid code point at all (for overlong and too large forms).
std::string EncodeAs(char32_t r, size_t length) {
  // A single byte has no continuation bytes and no lead marker; `r` must be at most 0x7F here to
  // be ASCII.
  if (length == 1) return std::string(1, static_cast<char>(r));
  // Lead-byte markers indexed by length. Entries 0 and 1 only keep the index aligned, as length 1
  // has already returned.
  static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  std::string out(length, '\0');
  // Fills the continuation bytes from the last to the second, taking six bits of `r` each time;
  // what is left of `r` belongs in the lead byte. With r = 0x7F and length 2, the last byte is BF,
  // 1 remains, and the lead becomes C1: the overlong form C1 BF.
  for (size_t k = length - 1; k > 0; --k, r >>= 6) {
    out[k] = static_cast<char>(0x80 | (r & 0x3F));
  }
  // `r` must fit the form's payload, or its remaining bits would run into the marker bits. The
  // callers' limits in kMax ensure that.
  out[0] = static_cast<char>(kLead[length] | r);
  return out;
}

TEST(DecodeUtf8, EdgeCases) {
  const std::optional<char32_t> kInvalid;
  // The NUL input is built with a count because a plain literal would end at the NUL and give an
  // empty string. Literals such as "\xC2" "A" are split because a hex escape takes in every hex
  // digit that follows, and A is one.
  const struct {
    const char* name;
    std::string in;
    std::optional<char32_t> code_point;
    size_t length;
  } cases[] = {
      {"empty", "", kInvalid, 0},
      {"NUL", std::string(1, '\0'), U'\0', 1},
      {"ASCII, the rest not read", "A\xFF", U'A', 1},
      {"DEL", "\x7F", 0x7F, 1},
      {"2 bytes, lowest", "\xC2\x80", 0x80, 2},
      {"2 bytes, highest", "\xDF\xBF", 0x7FF, 2},
      {"2 bytes, then more", "\xC3\xA9xyz", 0xE9, 2},
      {"3 bytes, lowest", "\xE0\xA0\x80", 0x800, 3},
      {"3 bytes, below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"3 bytes, above the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"3 bytes, U+FFFD itself is valid", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"3 bytes, highest", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"4 bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4},
      {"4 bytes, emoji", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"4 bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong NUL in 2 bytes", "\xC0\x80", kInvalid, 1},
      {"overlong U+007F in 2 bytes", "\xC1\xBF", kInvalid, 1},
      {"overlong NUL in 3 bytes", "\xE0\x80\x80", kInvalid, 1},
      {"overlong U+07FF in 3 bytes", "\xE0\x9F\xBF", kInvalid, 1},
      {"overlong NUL in 4 bytes", "\xF0\x80\x80\x80", kInvalid, 1},
      {"overlong U+FFFF in 4 bytes", "\xF0\x8F\xBF\xBF", kInvalid, 1},
      {"surrogate U+D800", "\xED\xA0\x80", kInvalid, 1},
      {"surrogate U+DFFF", "\xED\xBF\xBF", kInvalid, 1},
      {"too large, U+110000", "\xF4\x90\x80\x80", kInvalid, 1},
      {"too large, lead F5", "\xF5\x80\x80\x80", kInvalid, 1},
      {"too large, lead F7", "\xF7\xBF\xBF\xBF", kInvalid, 1},
      {"5-byte form", "\xF8\x88\x80\x80\x80", kInvalid, 1},
      {"6-byte form", "\xFC\x84\x80\x80\x80\x80", kInvalid, 1},
      {"byte FE", "\xFE", kInvalid, 1},
      {"byte FF", "\xFF", kInvalid, 1},
      {"truncated 2 bytes at the end", "\xC2", kInvalid, 1},
      {"truncated 3 bytes at the end", "\xE2\x82", kInvalid, 1},
      {"truncated 4 bytes at the end", "\xF0\x9F\x98", kInvalid, 1},
      {"truncated 2 bytes by ASCII", "\xC2" "A", kInvalid, 1},
      {"truncated 3 bytes by ASCII", "\xE2\x82" "A", kInvalid, 1},
      {"truncated 4 bytes by ASCII", "\xF0\x9F\x98" "A", kInvalid, 1},
      {"truncated by a lead byte", "\xE2\xC3\xA9", kInvalid, 1},
      {"lone continuation 80", "\x80", kInvalid, 1},
      {"lone continuation BF, then ASCII", "\xBF" "A", kInvalid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.in));
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
  }
}

// Every form of every value up to U+1FFFFF in 1 to 4 bytes: only the
// shortest form of a code point that is not a surrogate is valid, and no
// sequence cut short is.
TEST(DecodeUtf8, EveryFormOfEveryValue) {
  // The largest value that fits each length, indexed by length: 7, 11, 16 and 21 payload bits. The
  // last lies above U+10FFFF on purpose, so that the leads F5 to F7 and the upper part of F4 are
  // covered too.
  static const char32_t kMax[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF};
  // Counts the accepted forms. A code point has one shortest form, so the total must be 0x110000 -
  // 0x800 = 1,112,064; a `want_valid` that is too narrow or too wide would show up here.
  size_t valid = 0;
  for (size_t length = 1; length <= 4; ++length) {
    for (char32_t r = 0; r <= kMax[length]; ++r) {
      const std::string s = EncodeAs(r, length);
      const size_t shortest = r <= 0x7F ? 1 : r <= 0x7FF ? 2 : r <= 0xFFFF ? 3 : 4;
      const bool want_valid = length == shortest && r <= 0x10FFFF &&
                              !(r >= 0xD800 && r <= 0xDFFF);
      const Utf8Char got = DecodeUtf8(s);
      // ASSERT stops at the first mismatch; with over two million forms, a broken decoder would
      // otherwise flood the output.
      if (want_valid) {
        ASSERT_EQ(got.code_point, r) << Hex(s);
        ASSERT_EQ(got.length, length) << Hex(s);
        ++valid;
      } else {
        ASSERT_EQ(got.code_point, std::nullopt) << Hex(s);
        ASSERT_EQ(got.length, 1u) << Hex(s);
      }
      // Starts at 1 because an empty prefix has length 0, not 1. The prefixes of invalid forms are
      // tried as well, and one-byte forms have none.
      for (size_t cut = 1; cut < length; ++cut) {
        const Utf8Char part = DecodeUtf8(std::string_view(s).substr(0, cut));
        ASSERT_EQ(part.code_point, std::nullopt) << Hex(s.substr(0, cut));
        ASSERT_EQ(part.length, 1u) << Hex(s.substr(0, cut));
      }
    }
  }
  // Every code point but the surrogates, once.
  EXPECT_EQ(valid, 0x110000u - 0x800u);
}

// Must list the same characters as IsSpaceRune in text.cc. Decode uses it too, so a change here
// also alters what the comparison test expects.
const std::vector<char32_t> kSpaces = {
    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(WhiteSpace, EveryListedCharacterIsTrimmedAtBothEnds) {
  for (const char32_t r : kSpaces) {
    const std::string sp = Utf8(r);
    SCOPED_TRACE("U+" + std::to_string(static_cast<unsigned>(r)) + " " + Hex(sp));
    EXPECT_EQ(LeadingSpaceLength(sp + "x"), sp.size());
    EXPECT_EQ(TrailingSpaceLength("x" + sp), sp.size());
    // Two spaces in front make the trimming loop run more than once, and the one between the
    // letters must survive. The view returned points into the temporary argument, which lives
    // until the comparison is done.
    EXPECT_EQ(TrimSpace(sp + sp + "a" + sp + "b" + sp), "a" + sp + "b");
    EXPECT_EQ(TrimSpace(sp), "");
  }
}

// Many of the valid characters sit right beside a listed one, such as U+0084 and U+0086 around
// U+0085 or U+200B after U+200A, so a range that is off by one fails here.
TEST(WhiteSpace, OtherCharactersAndBytesAreNoWhiteSpace) {
  const std::string cases[] = {
      Utf8(0x00),   Utf8(0x08),   Utf8(0x0E),   Utf8(0x1C),  Utf8(0x1F),
      Utf8(0x84),   Utf8(0x86),   Utf8(0x9F),   Utf8(0xA1),  Utf8(0x180E),
      Utf8(0x200B), Utf8(0x200C), Utf8(0x2027), Utf8(0x202A), Utf8(0x205E),
      Utf8(0x2060), Utf8(0x3001), Utf8(0xFEFF), Utf8(0x1F600),
      "\x85",              // a lone continuation byte with the value of NEL
      "\xA0",              // ... and of no-break space
      "\xC2",              // a lead byte without its continuation
      "\xC0\xA0",          // overlong encodings of spaces
      "\xE0\x80\xA0",
      "\xC1\x89",
      "\xE2\x80",          // U+2028 cut short
      "\x80\xA8",          // its tail alone
      "\xED\xA0\x80",      // a surrogate
      "\xF8\x88\x80\x80\x80",
      "\xFF",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(Hex(s));
    EXPECT_EQ(LeadingSpaceLength(s), 0u);
    EXPECT_EQ(TrailingSpaceLength(s), 0u);
    // The tab directly follows sequences that were cut short, such as C2 or E2 80. It must still
    // be seen as a space of its own and not as part of the broken sequence.
    EXPECT_EQ(TrimSpace(" " + s + "\t"), s);
  }
  EXPECT_EQ(LeadingSpaceLength(""), 0u);
  EXPECT_EQ(TrailingSpaceLength(""), 0u);
  EXPECT_EQ(TrimSpace(""), "");
}

// For C2 C2 85, the last byte alone is invalid, the last two are a NEL and are removed, and the C2
// that remains is no space, so trimming ends there.
TEST(WhiteSpace, InvalidBytesNextToSpacesAreKept) {
  const std::pair<std::string, std::string> cases[] = {
      // An invalid lead byte stays; the space after it goes.
      {"\xC2 ", "\xC2"},
      {"\xC2\xC2\x85", "\xC2"},            // C2 then a valid NEL
      {"\xF0\xE2\x80\xA8", "\xF0"},        // F0 then a valid U+2028
      {"\xE2\x80\xE2\x80\xA8", "\xE2\x80"},
      {"\xC2\x85\xC2", "\xC2"},            // NEL at the front only
      {"\xE3\x80\x80\x80", "\x80"},        // U+3000 then a stray byte
      {"\x80\xE3\x80\x80", "\x80"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(Hex(in));
    EXPECT_EQ(TrimSpace(in), want) << Hex(TrimSpace(in));
  }
}

// An independent decoder after the table of well-formed UTF-8 byte sequences.
// Returns the lengths of the characters of `s` in order, an invalid byte
// being a character of length 1, and whether each is white space.
struct Char {
  // Offset and length in bytes within the decoded string, so that the expected trimmed text can be
  // cut out of it.
  size_t start, len;
  bool space;
};

std::vector<Char> Decode(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) {
      // A position past the end reads as 0, which lies outside every continuation range, so a
      // sequence cut short by the end fails its check without a separate length test.
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    const auto in = [](unsigned c, unsigned lo, unsigned hi) {
      return c >= lo && c <= hi;
    };
    const unsigned b0 = b(0);
    // Stays 1 for ASCII and for any byte that starts no well-formed sequence, so the loop always
    // moves forward.
    size_t n = 1;
    if (b0 < 0x80) {
      n = 1;
    } else if (in(b0, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) {
      n = 2;
    } else if ((b0 == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF)) ||
               ((in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) &&
                in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF)) ||
               (b0 == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF))) {
      n = 3;
    } else if (((b0 == 0xF0 && in(b(1), 0x90, 0xBF)) ||
                (in(b0, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF)) ||
                (b0 == 0xF4 && in(b(1), 0x80, 0x8F))) &&
               in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) {
      n = 4;
    }
    // White space is found by comparing bytes with the encoded form, not by computing a code
    // point. A lone 85 therefore does not match U+0085, whose encoding is C2 85.
    const std::string_view seq = s.substr(i, n);
    bool space = false;
    const bool valid = n > 1 || b0 < 0x80;
    for (const char32_t r : kSpaces) space = space || (valid && seq == Utf8(r));
    out.push_back({i, n, space});
    i += n;
  }
  return out;
}

TEST(WhiteSpace, AgreesWithForwardDecodingOnAllShortByteStrings) {
  // Bytes that build spaces, their parts, and bytes that break them.
  const unsigned char kBytes[] = {0x20, 0x09, 0x61, 0x80, 0x85, 0x9F, 0xA0,
                                  0xA8, 0xBF, 0xC0, 0xC2, 0xE2, 0xE3, 0xE0,
                                  0xED, 0xF0, 0xF4, 0x90, 0xFF};
  // The elements are single bytes, so the size in bytes is also their number, 19.
  const size_t kCount = sizeof kBytes;
  size_t checked = 0;
  for (size_t len = 1; len <= 4; ++len) {
    size_t total = 1;
    for (size_t k = 0; k < len; ++k) total *= kCount;
    // Treats `code` as a number in base 19 with its lowest digit first, each digit choosing a
    // byte, so every string of this length occurs once. With len = 2, code 1 has the digits 1 and
    // 0 and gives 09 20.
    for (size_t code = 0; code < total; ++code) {
      std::string s;
      for (size_t c = code, k = 0; k < len; ++k, c /= kCount) {
        s += static_cast<char>(kBytes[c % kCount]);
      }
      const std::vector<Char> chars = Decode(s);
      // `len` starts at 1, so `chars` has at least one element and front() and back() are valid.
      const size_t lead = chars.front().space ? chars.front().len : 0;
      const size_t trail = chars.back().space ? chars.back().len : 0;
      // A half-open range of characters, narrowed from both ends. If all are white space, `from`
      // reaches the end and equals `to`; the empty result is then chosen without indexing `chars`
      // out of range.
      size_t from = 0, to = chars.size();
      while (from < to && chars[from].space) ++from;
      while (to > from && chars[to - 1].space) --to;
      const std::string_view want =
          from == to ? std::string_view()
                     : std::string_view(s).substr(
                           chars[from].start,
                           chars[to - 1].start + chars[to - 1].len - chars[from].start);
      ASSERT_EQ(LeadingSpaceLength(s), lead) << Hex(s);
      // TrailingSpaceLength probes backwards from the end while Decode walks forwards, so this
      // checks that the probe does not mistake the tail of another character for a space.
      ASSERT_EQ(TrailingSpaceLength(s), trail) << Hex(s);
      ASSERT_EQ(TrimSpace(s), want) << Hex(s);
      ++checked;
    }
  }
  // The lengths 1 to 4 give 19 + 361 + 6,859 + 130,321 = 137,560 strings; the bound catches loops
  // that have shrunk or no longer run.
  EXPECT_GT(checked, 100000u);
}

TEST(ReplaceInvalidUtf8, EachInvalidByteBecomesOneReplacementCharacter) {
  // A std::string, so that the expected values below can be joined with +.
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "plain \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      {"\xE2\x80", kFFFD + kFFFD},
      {"\xC0\xA0", kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xC2\xC2\xA0", kFFFD + "\xC2\xA0"},
  };
  // E2 80 gives two replacements, since decoding restarts after each invalid byte. In C2 C2 A0 the
  // restart at the second C2 finds a valid no-break space, which is kept. U+FFFD in the input is
  // itself valid and passes through.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(Hex(in));
    EXPECT_EQ(ReplaceInvalidUtf8(in), want) << Hex(ReplaceInvalidUtf8(in));
  }
}

}  // namespace
}  // namespace brivel
