// White space on UTF-8 text.
#ifndef BRIVEL_TEXT_H_
#define BRIVEL_TEXT_H_

#include <string>
#include <string_view>

namespace brivel {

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
