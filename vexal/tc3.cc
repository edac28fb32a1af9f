#include "vexal/tc3.h"

#include <cstring>

#include "vexal/digest.h"
#include "vexal/http_date.h"

namespace vexal {
namespace {

using Digest = Sha256Digest;

// A digest that holds key material: overwritten when it goes.
struct SecretDigest {
  Digest bytes{};
  SecretDigest() = default;
  SecretDigest(const SecretDigest&) = delete;
  SecretDigest& operator=(const SecretDigest&) = delete;
  ~SecretDigest() { Cleanse(bytes.data(), bytes.size()); }
};

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

bool HasControl(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A header value as the canonical request has it: lower-case, without the
// blanks around it.
std::string CanonicalValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error HashFailed(const Error& cause) { return Error{"tc3: " + cause.text}; }

}  // namespace

Result<std::string> Sha256Hex(std::string_view data) {
  Digest digest{};
  if (auto done = Sha256(data, digest); !done) {
    return std::unexpected(HashFailed(done.error()));
  }
  return Hex(digest.data(), digest.size());
}

Result<std::string> Tc3CanonicalRequest(const Tc3Request& request) {
  auto payload_hash = Sha256Hex(request.payload);
  if (!payload_hash) return payload_hash;
  std::string out = "POST\n/\n\n";
  out += "content-type:" + CanonicalValue(request.content_type) + "\n";
  out += "host:" + CanonicalValue(request.host) + "\n";
  out += "x-tc-action:" + CanonicalValue(request.action) + "\n";
  out += "\n";
  out += kTc3SignedHeaders;
  out += "\n";
  out += *payload_hash;
  return out;
}

Tc3Signer::Tc3Signer(std::string_view secret_id, std::string_view secret_key)
    : secret_id_(secret_id),
      first_key_size_(3 + secret_key.size()),
      first_key_(std::make_unique<unsigned char[]>(first_key_size_)) {
  std::memcpy(first_key_.get(), "TC3", 3);
  if (!secret_key.empty()) {
    std::memcpy(first_key_.get() + 3, secret_key.data(), secret_key.size());
  }
}

Tc3Signer::~Tc3Signer() { Cleanse(first_key_.get(), first_key_size_); }

Result<Tc3Signature> Tc3Signer::Sign(const Tc3Request& request,
                                     int64_t timestamp) const {
  for (const std::string_view value :
       {std::string_view(secret_id_), std::string_view(request.host),
        std::string_view(request.action), std::string_view(request.version),
        std::string_view(request.content_type)}) {
    if (HasControl(value)) {
      return Fail("tc3: a header value holds a control character");
    }
  }
  if (request.host.empty()) return Fail("tc3: no host");
  if (request.action.empty()) return Fail("tc3: no action");

  Tc3Signature out;
  auto canonical = Tc3CanonicalRequest(request);
  if (!canonical) return std::unexpected(canonical.error());
  out.canonical_request = std::move(*canonical);
  auto hashed = Sha256Hex(out.canonical_request);
  if (!hashed) return std::unexpected(hashed.error());
  out.hashed_canonical_request = std::move(*hashed);

  const std::string date = UtcDate(timestamp);
  out.credential_scope = date + "/" + request.service + "/tc3_request";
  out.string_to_sign = std::string(kTc3Algorithm) + "\n" +
                       std::to_string(timestamp) + "\n" +
                       out.credential_scope + "\n" +
                       out.hashed_canonical_request;

  SecretDigest secret_date, secret_service, secret_signing;
  Digest signature{};
  // Each HMAC's key is the one before it: the date's, the service's, the
  // signing key, then the signature.
  const struct {
    const unsigned char* key;
    size_t key_size;
    std::string_view data;
    Digest& out;
  } steps[] = {
      {first_key_.get(), first_key_size_, date, secret_date.bytes},
      {secret_date.bytes.data(), secret_date.bytes.size(), request.service,
       secret_service.bytes},
      {secret_service.bytes.data(), secret_service.bytes.size(), "tc3_request",
       secret_signing.bytes},
      {secret_signing.bytes.data(), secret_signing.bytes.size(),
       out.string_to_sign, signature},
  };
  for (const auto& step : steps) {
    auto done =
        HmacSha256(std::span(step.key, step.key_size), step.data, step.out);
    if (!done) return std::unexpected(HashFailed(done.error()));
  }
  out.signature = Hex(signature.data(), signature.size());
  out.authorization = std::string(kTc3Algorithm) + " Credential=" + secret_id_ +
                      "/" + out.credential_scope +
                      ", SignedHeaders=" + std::string(kTc3SignedHeaders) +
                      ", Signature=" + out.signature;
  return out;
}

Result<std::vector<HttpHeader>> Tc3Signer::Headers(const Tc3Request& request,
                                                   int64_t timestamp) const {
  auto signed_request = Sign(request, timestamp);
  if (!signed_request) return std::unexpected(signed_request.error());
  return std::vector<HttpHeader>{
      {"Content-Type", request.content_type},
      {"Host", request.host},
      {"X-TC-Action", request.action},
      {"X-TC-Version", request.version},
      {"X-TC-Timestamp", std::to_string(timestamp)},
      {"Authorization", std::move(signed_request->authorization)},
  };
}

}  // namespace vexal
