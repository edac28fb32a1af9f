// The digests on mbedTLS (2.28: the *_ret functions; 3.x names them
// without the suffix).
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <sys/random.h>

#include <cerrno>

#include "vexal/digest.h"

// The entropy of every mbedTLS context in the process, libcurl's included.
// mbedTLS's own source reads /dev/urandom unless the C library is glibc
// (entropy_poll.c asks for __GLIBC__ before it uses getrandom(2)), so a
// musl build finds no entropy in a root without /dev and makes no TLS
// handshake. A static router build therefore configures mbedTLS with
// MBEDTLS_NO_PLATFORM_ENTROPY and MBEDTLS_ENTROPY_HARDWARE_ALT, and this
// is the "hardware" source that mbedtls_entropy_init then adds to every
// context: getrandom(2), which needs no file. It is defined here, in the
// object the signer always pulls into the link, so that a static link
// resolves libmbedcrypto's reference to it. Builds on an mbedTLS without
// MBEDTLS_ENTROPY_HARDWARE_ALT (Debian's) keep mbedTLS's own source.
#if defined(MBEDTLS_ENTROPY_HARDWARE_ALT)
extern "C" int mbedtls_hardware_poll(void* /*data*/, unsigned char* output,
                                     size_t len, size_t* olen) {
  size_t done = 0;
  while (done < len) {
    // Blocks only until the kernel's pool is first initialised.
    const ssize_t got = getrandom(output + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *olen = done;
      return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    }
    done += static_cast<size_t>(got);
  }
  *olen = done;
  return 0;
}
#endif

namespace vexal {

Status Sha256(std::string_view data, Sha256Digest& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
#if MBEDTLS_VERSION_MAJOR >= 3
  const int rc = mbedtls_sha256(bytes, data.size(), out.data(), 0);
#else
  const int rc = mbedtls_sha256_ret(bytes, data.size(), out.data(), 0);
#endif
  if (rc != 0) return Fail("mbedTLS failed to hash");
  return {};
}

Status HmacSha256(std::span<const unsigned char> key, std::string_view data,
                  Sha256Digest& out) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr || mbedtls_md_get_size(info) != out.size()) {
    return Fail("mbedTLS has no SHA-256");
  }
  // mbedtls_md_hmac frees its context, wiping the padded keys it held.
  static const unsigned char kNoKey = 0;
  if (mbedtls_md_hmac(info, key.empty() ? &kNoKey : key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), out.data()) != 0) {
    return Fail("mbedTLS failed to hash");
  }
  return {};
}

void Cleanse(void* data, size_t size) {
  if (size != 0) mbedtls_platform_zeroize(data, size);
}

std::string_view DigestLibrary() { return "mbedTLS"; }

}  // namespace vexal
