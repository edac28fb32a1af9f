// The command line: one option, -c <path>.
#ifndef VEXAL_FLAGS_H_
#define VEXAL_FLAGS_H_

#include <span>
#include <string>
#include <string_view>

#include "vexal/error.h"

namespace vexal {

// Parses `args` (the arguments after the program name) for the option -c
// (also --c, -c=value, --c=value). Parsing stops at the first argument that
// does not begin with "-" or is exactly "-", and after "--"; the last -c
// wins. Returns the configuration path (`default_path` when -c is absent).
//
// Fails for -h/-help (empty error text: only the usage is shown), for an
// undefined option ("flag provided but not defined: -x"), for -c without a
// value ("flag needs an argument: -c") and for bad syntax
// ("bad flag syntax: ---x"). The caller writes a non-empty error text and a
// newline, then Usage(), to standard error and exits with status 2.
Result<std::string> ParseFlags(std::span<const std::string_view> args,
                               const std::string& default_path);

// The usage text, every line ending in "\n":
//   Usage of <program>:
//     -c string
//       	 (default "<default_path>")
// with the default quoted by Quote (left out when the default is empty).
std::string Usage(std::string_view program, std::string_view default_path);

// `text` in double quotes, with '"', '\\' and non-printable characters
// escaped with a backslash; printable non-ASCII characters stay as they are.
// Control characters become \a \b \f \n \r \t \v or \xNN, other
// non-printable characters \uNNNN or \UNNNNNNNN, and each byte that is not
// part of valid UTF-8 (brivel::DecodeUtf8) \xNN. Printable means a letter,
// mark, number, punctuation or symbol of Unicode 15.0, or the space U+0020.
std::string Quote(std::string_view text);

}  // namespace vexal

#endif  // VEXAL_FLAGS_H_
