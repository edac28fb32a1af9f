// The digests on mbedTLS (2.28: the *_ret functions; 3.x names them
// without the suffix).
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include "vexal/digest.h"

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
