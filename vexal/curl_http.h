// The libcurl transport.
#ifndef VEXAL_CURL_HTTP_H_
#define VEXAL_CURL_HTTP_H_

#include <chrono>
#include <memory>
#include <string>

#include "vexal/http.h"

namespace vexal {

struct CurlOptions {
  // Overall limit of one exchange, body included.
  std::chrono::milliseconds timeout{10'000};
  // Sent as the User-Agent header of every exchange.
  std::string user_agent;
  // Trusted CA bundle; empty means the system's trust store, as
  // FindTrustStore finds it: a CA directory of hashed names is looked up as
  // each handshake needs it, so read at every new connection. A bundle,
  // this one or the
  // default, is read alone (no CA directory beside it) at a handle's first
  // connection, and the parsed certificates are kept with the handle for a
  // day: its later connections verify against them, whatever has become of
  // the file.
  std::string ca_file;
};

// HttpClient over libcurl. Thread-safe.
//
// Every exchange runs on an easy handle of its own, reset to libcurl's
// defaults before the exchange's settings are applied: the time limit,
// no signals, quick exit (a name lookup that outlasts the time limit is
// left to its resolver thread, which ends when the system's resolver gives
// up, instead of being waited for), the User-Agent, the trust store (see CurlOptions) and, on
// POST, the Content-Type line and a declared Content-Length (never chunked,
// never "Expect: 100-continue"). Redirects are not followed. Certificate and
// host-name checks stay at libcurl's defaults (on).
//
// Pooling: TLS sessions and DNS answers are shared by all handles through
// one curl share object, with one mutex per kind of shared data. Open
// connections stay with the handle that made them: a handle returns to an
// idle list (most recent first, at most a few kept) after its exchange, so
// sequential exchanges ride one connection and overlapping ones each take
// a handle of their own. (libcurl does not support sharing its connection
// cache between concurrent threads, so connections are not put in the
// share.) A handle is used by one exchange at a time.
//
// A reply body over the call's limit fails the exchange with
// ReplyTooLarge(limit): before the body when its declared length is over
// the limit, else as soon as the bytes received pass it.
//
// Errors: libcurl's text for the code, then ": " and the detail of its
// error buffer when there is one, on one line; never the request body.
// The client must outlive every call in progress.
std::unique_ptr<HttpClient> NewCurlHttpClient(CurlOptions options);

// Whether `dir` holds at least one certificate under an OpenSSL hashed
// name ("<8 hex digits>.<n>", as c_rehash and update-ca-certificates make
// them): the transport looks the default trust store up in libcurl's
// default CA directory only then, and otherwise leaves libcurl its default
// bundle. False when the directory cannot be read.
bool HoldsHashedCertificates(const std::string& dir);

// The system's trust store: where the transport finds the certificates it
// trusts when CurlOptions::ca_file is empty.
struct TrustStore {
  enum class Kind {
    kNone,       // none found: libcurl's own defaults, untouched
    kDirectory,  // a CA directory of hashed names
    kBundle,     // one file of concatenated certificates
  };
  Kind kind = Kind::kNone;
  std::string path;
  bool operator==(const TrustStore&) const = default;
};

// Where Debian and OpenWrt keep the system's certificates: the hashed CA
// directory, and the bundle in it.
inline constexpr char kSystemCaDirectory[] = "/etc/ssl/certs";
inline constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The first of these that holds a certificate: `directory` when it holds
// one under a hashed name (HoldsHashedCertificates); `bundle` when it is a
// regular file that holds a PEM certificate ("-----BEGIN CERTIFICATE-----");
// then libcurl's built-in CA directory `curl_capath` and bundle
// `curl_cainfo` (null or empty when it has none) the same way. kNone when
// none does. The directory comes first: a handshake then reads the few
// certificates its chain needs instead of the whole bundle.
TrustStore FindTrustStore(const std::string& directory, const std::string& bundle,
                          const char* curl_capath, const char* curl_cainfo);

// FindTrustStore of kSystemCaDirectory, kSystemCaBundle and the defaults of
// the libcurl the program runs with.
TrustStore FindSystemTrustStore();

// The line the program logs at start-up when `store` is kNone, naming the
// paths looked at; empty otherwise. Without certificates every exchange
// fails its TLS handshake.
std::string TrustStoreWarning(const TrustStore& store);

// The feature bits of the libcurl the program runs with
// (curl_version_info()->features).
long CurlFeatures();

// The line the program logs at start-up when libcurl, by `features`, has no
// asynchronous resolver (neither its threaded resolver nor c-ares); empty
// when it has one. Only an asynchronous resolver keeps the name lookup
// within an exchange's time limit. The synchronous one times a lookup out
// with SIGALRM, which the transport turns off (CURLOPT_NOSIGNAL): that
// signal would land on any thread of a program whose cycles overlap, and
// libcurl leaves the lookup by a long jump, unsafe there. A lookup then
// takes as long as the system's resolver lets it (resolv.conf: 5 s a try,
// two tries per name server, by default).
std::string ResolverWarning(long features);

// The User-Agent the program sends: "vexal/<version> (<contact e-mail>)".
std::string DefaultUserAgent();

}  // namespace vexal

#endif  // VEXAL_CURL_HTTP_H_
