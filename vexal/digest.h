// The digests of the API 3.0 request signature: SHA-256, HMAC-SHA256, and
// the overwriting of buffers that held key material.
//
// One implementation is linked, chosen when the program is built (CMake's
// VEXAL_CRYPTO): digest_openssl.cc on OpenSSL's libcrypto (the default, and
// the Debian package's), digest_mbedtls.cc on mbedTLS (the router builds,
// whose libcurl speaks TLS through mbedTLS too). Both give the same bytes;
// digest_test.cc holds them to published vectors.
//
// Thread safety: every function may be called from any thread at once; none
// keeps state between calls.
#ifndef VEXAL_DIGEST_H_
#define VEXAL_DIGEST_H_

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "vexal/error.h"

namespace vexal {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of `data` in `out`. Fails (leaving `out` unspecified) only
// when the library does; the error text is one line and names no data.
Status Sha256(std::string_view data, Sha256Digest& out);

// The HMAC-SHA256 of `data` under `key` in `out`; `key` may be empty and
// of any length. Fails as Sha256. The library's copies of the key are
// overwritten before this returns.
Status HmacSha256(std::span<const unsigned char> key, std::string_view data,
                  Sha256Digest& out);

// Overwrites `size` bytes at `data` with zeros in a way the compiler does
// not drop as a dead store. `data` may be null when `size` is 0.
void Cleanse(void* data, size_t size);

// The library the digests come from, as the build chose it: "OpenSSL" or
// "mbedTLS".
std::string_view DigestLibrary();

}  // namespace vexal

#endif  // VEXAL_DIGEST_H_
