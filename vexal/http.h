// HTTP exchanges: the transport interface, the form POST and the public
// address lookup.
#ifndef VEXAL_HTTP_H_
#define VEXAL_HTTP_H_

#include <string>
#include <string_view>

#include "vexal/error.h"
#include "vexal/form.h"

namespace vexal {

// One HTTP(S) exchange at a time per call; implementations are thread-safe.
// Each call is bounded by the transport's overall time limit (10 s in the
// program) covering lookup, connect, TLS, redirects and the whole body. The
// status code is never examined: the body is returned whatever it is.
// Errors carry the transport's own text.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET `url`; returns the whole reply body.
  virtual Result<std::string> Get(const std::string& url) = 0;

  // POST `body` to `url` with the header "Content-Type: `content_type`";
  // returns the whole reply body.
  virtual Result<std::string> Post(const std::string& url,
                                   std::string_view content_type,
                                   std::string_view body) = 0;
};

// Posts `form`, encoded, as application/x-www-form-urlencoded to `url`.
// Returns the reply body or the transport's error.
Result<std::string> PostFormRequest(HttpClient& http, const std::string& url,
                                    const Form& form);

// Fetches `echo_url` and returns the trimmed body as a canonical IP address
// text. Fails with the transport's error, or "ip not found" when the body
// is not exactly one address.
Result<std::string> GetPublicNetworkIp(HttpClient& http,
                                       const std::string& echo_url);

// The same lookup for the network's public IPv6 address, asked of the IPv6
// echo service `echo6_url`: as GetPublicNetworkIp, but the address must be
// IPv6 and not IPv4-mapped; an IPv4 address, in either form, is
// "ip not found" too. The text is in the same canonical form.
Result<std::string> GetPublicNetworkIpv6(HttpClient& http,
                                         const std::string& echo6_url);

}  // namespace vexal

#endif  // VEXAL_HTTP_H_
