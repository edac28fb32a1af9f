// The error value shared by brivel and the program built on it.
#ifndef BRIVEL_ERROR_H_
#define BRIVEL_ERROR_H_

#include <expected>
#include <string>

namespace brivel {

// One line of text describing a failure. A present Error is a failure even
// when its text is empty; success is the absence of an Error.
struct Error {
  std::string text;
};

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace brivel

#endif  // BRIVEL_ERROR_H_
