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
  // Trusted CA bundle; empty means libcurl's default trust store.
  std::string ca_file;
};

// HttpClient over libcurl. Every exchange has its own easy handle; the
// connection cache, TLS sessions and DNS answers are shared between
// exchanges and threads through one curl share object. Thread-safe.
std::unique_ptr<HttpClient> NewCurlHttpClient(CurlOptions options);

// The User-Agent the program sends: "vexal/<version> (<contact e-mail>)".
std::string DefaultUserAgent();

}  // namespace vexal

#endif  // VEXAL_CURL_HTTP_H_
