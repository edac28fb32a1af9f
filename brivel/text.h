// UTF-8 decoding, and white space on UTF-8 text.
#ifndef BRIVEL_TEXT_H_
#define BRIVEL_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// One character at the start of UTF-8 text, as DecodeUtf8 reads it.
struct Utf8Char {
  // The code point, or none when the text does not start with a valid
  // sequence: then the character is the first byte alone.
  std::optional<char32_t> code_point;
  // The character's length in bytes: 1 to 4 for a valid sequence, 1 for an
  // invalid byte, 0 for empty text alone.
  size_t length;
};

// Decodes the character at the start of `text`. Valid are the well-formed
// UTF-8 sequences of the Unicode Standard (its table of well-formed byte
// sequences): the shortest form of a code point up to U+10FFFF that is not
// a surrogate (U+D800..U+DFFF), whole within `text`. Anything else is one
// invalid byte, {none, 1}: an overlong form, a surrogate, a value above
// U+10FFFF, a lead byte whose sequence is cut short by the end of `text` or
// by a byte that is not a continuation byte, a lone continuation byte, and
// the bytes C0, C1 and F5..FF. The byte after an invalid one may start a
// valid sequence (decode again from there). Empty `text` gives {none, 0}.
// Reads nothing beyond `text`; safe to call from any thread.
Utf8Char DecodeUtf8(std::string_view text);

// White space is U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the Unicode
// White_Space property), recognised on the UTF-8 decoding of the text. A byte
// that is not part of a valid UTF-8 sequence is one non-space character; the
// byte-order mark U+FEFF is not white space.

// Returns `text` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, so that a matcher working on characters sees each such
// byte as one character. Valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

// Returns `text` without the white space at both ends (a view into `text`).
std::string_view TrimSpace(std::string_view text);

// Returns the length in bytes of the white-space character at the start of
// `text`, or 0 when `text` is empty or does not start with white space.
size_t LeadingSpaceLength(std::string_view text);

// Returns the length in bytes of the white-space character at the end of
// `text`, or 0 when `text` is empty or does not end with white space.
size_t TrailingSpaceLength(std::string_view text);

}  // namespace brivel

#endif  // BRIVEL_TEXT_H_
