// The digests on OpenSSL's libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "vexal/digest.h"

namespace vexal {

Status Sha256(std::string_view data, Sha256Digest& out) {
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(),
                 nullptr) != 1 ||
      size != out.size()) {
    return Fail("libcrypto failed to hash");
  }
  return {};
}

Status HmacSha256(std::span<const unsigned char> key, std::string_view data,
                  Sha256Digest& out) {
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    return Fail("HMAC key too long");
  }
  // HMAC() takes a null key as "reuse the last one": never pass null.
  static const unsigned char kNoKey = 0;
  unsigned int size = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(),
           static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data(), &size);
  if (done == nullptr || size != out.size()) {
    return Fail("libcrypto failed to hash");
  }
  return {};
}

void Cleanse(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

std::string_view DigestLibrary() { return "OpenSSL"; }

}  // namespace vexal
