// The program's error convention: std::expected<T, Error>.
#ifndef VEXAL_ERROR_H_
#define VEXAL_ERROR_H_

#include <expected>

#include "brivel/error.h"

namespace vexal {

using brivel::Error;
using brivel::Fail;

template <typename T>
using Result = std::expected<T, Error>;

// Success or an Error.
using Status = std::expected<void, Error>;

}  // namespace vexal

#endif  // VEXAL_ERROR_H_
