// TC3-HMAC-SHA256: the request signature of DNSPod's current API (Tencent
// Cloud API 3.0), for a POST of a JSON body to "/".
//
// A request is signed in four steps, each a text of its own:
//
//   canonical request   "POST\n/\n\n"
//                       "content-type:<content type>\n"
//                       "host:<host>\n"
//                       "x-tc-action:<action>\n"       (values lower-cased,
//                       "\n"                             blanks trimmed)
//                       "content-type;host;x-tc-action\n"
//                       <hex SHA-256 of the payload>
//   string to sign      "TC3-HMAC-SHA256\n<timestamp>\n<scope>\n"
//                       <hex SHA-256 of the canonical request>
//                       where scope = "<UTC date of timestamp>/<service>/tc3_request"
//   signature           hex HMAC-SHA256(signing key, string to sign), with
//                       signing key = HMAC(HMAC(HMAC("TC3" + SecretKey,
//                                     date), service), "tc3_request")
//   Authorization       "TC3-HMAC-SHA256 Credential=<SecretId>/<scope>, "
//                       "SignedHeaders=content-type;host;x-tc-action, "
//                       "Signature=<signature>"
//
// All hex is lower-case; the digests are those of vexal/digest.h.
//
// The SecretKey stays inside the Tc3Signer that holds it: no text that
// leaves it holds the key, and every buffer that held the key or a key
// derived from it is overwritten (Cleanse) before it is freed.
#ifndef VEXAL_TC3_H_
#define VEXAL_TC3_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"
#include "vexal/http.h"

namespace vexal {

inline constexpr std::string_view kTc3Algorithm = "TC3-HMAC-SHA256";
inline constexpr std::string_view kTc3JsonContentType =
    "application/json; charset=utf-8";
inline constexpr std::string_view kTc3SignedHeaders =
    "content-type;host;x-tc-action";

// DNSPod's service on API 3.0: its name in the credential scope and the
// version of its actions. Its endpoints are build settings
// (vexal/build_config.h).
inline constexpr std::string_view kDnspodService = "dnspod";
inline constexpr std::string_view kDnspodVersion = "2021-03-23";

// One request to sign.
struct Tc3Request {
  // The Host header's value exactly as the request sends it: the host name,
  // and ":<port>" when the URL names a port.
  std::string host;
  std::string service;  // "dnspod"
  std::string action;   // "DescribeRecordList", as sent in X-TC-Action
  std::string version;  // "2021-03-23", sent in X-TC-Version
  std::string payload;  // the request body, byte for byte as sent
  // The Content-Type header's value. A client sends kTc3JsonContentType;
  // the provider's check puts here what it received.
  std::string content_type = std::string(kTc3JsonContentType);
};

// Every text of one signing, for the known-answer test and for the
// provider's check of a request.
struct Tc3Signature {
  std::string canonical_request;
  std::string hashed_canonical_request;
  std::string credential_scope;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};

// The lower-case hex SHA-256 of `data`; fails only when the digest
// library does.
Result<std::string> Sha256Hex(std::string_view data);

// The canonical request of `request` (see above).
Result<std::string> Tc3CanonicalRequest(const Tc3Request& request);

// Signs requests with one SecretId and SecretKey. Thread-safe: Sign and
// Headers read the key and change nothing. Neither copied nor moved, so
// the key lives in one buffer only, overwritten by the destructor.
class Tc3Signer {
 public:
  Tc3Signer(std::string_view secret_id, std::string_view secret_key);
  ~Tc3Signer();
  Tc3Signer(const Tc3Signer&) = delete;
  Tc3Signer& operator=(const Tc3Signer&) = delete;

  const std::string& secret_id() const { return secret_id_; }

  // Signs `request` as sent at `timestamp` (seconds since the epoch, the
  // value of X-TC-Timestamp). Fails when a header value of the request
  // (host, action, version, content type) holds a control character (it
  // could not go out as one header line), when the host or action is
  // empty, or when the digest library fails; the error text names no secret.
  Result<Tc3Signature> Sign(const Tc3Request& request, int64_t timestamp) const;

  // The headers the request needs, in this order: Content-Type, Host,
  // X-TC-Action, X-TC-Version, X-TC-Timestamp, Authorization. A transport
  // sends them as given, in place of any it would add of the same name, so
  // that what is signed is what goes out. Fails as Sign.
  Result<std::vector<HttpHeader>> Headers(const Tc3Request& request,
                                          int64_t timestamp) const;

 private:
  const std::string secret_id_;
  // "TC3" followed by the SecretKey: the key of the first HMAC. One
  // buffer, allocated once at its full size.
  const size_t first_key_size_;
  const std::unique_ptr<unsigned char[]> first_key_;
};

}  // namespace vexal

#endif  // VEXAL_TC3_H_
