// HTTP exchanges: the transport interface, the form POST and the public
// address lookup.
#ifndef VEXAL_HTTP_H_
#define VEXAL_HTTP_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vexal/error.h"
#include "vexal/form.h"

namespace vexal {

// The largest reply of the echo service taken: an address with white space
// around it fits many times over.
inline constexpr size_t kEchoReplyLimit = 64 * 1024;

// One header line of a request.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A reply with what a client reads of its headers.
struct HttpReply {
  std::string body;
  // The Date header's value as received (the last one when repeated), of
  // the final reply; "" when it has none.
  std::string date;
  // The final reply's HTTP status code (200, 404, ...).
  long status = 0;
};

// The transport: one HTTP(S) exchange per call; implementations are
// thread-safe. Each call is bounded by the transport's overall time limit
// (10 s in the program) covering lookup, connect, TLS, redirects and the
// whole body. The status code is no failure: the body is returned whatever
// it is (GetReply and PostWithHeaders say which it was). A call that runs out of that limit fails with
// TimedOut(...). Each call is bounded in size too: a reply body of more
// than `max_reply` bytes fails the exchange with ReplyTooLarge(max_reply)
// as soon as the limit is passed (or at once, when the reply declares such
// a length), so that no more than `max_reply` bytes of it are ever held.
// Other errors carry the transport's own text.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET `url`; returns the whole reply body.
  virtual Result<std::string> Get(const std::string& url,
                                  size_t max_reply) = 0;

  // GET `url` as Get does; returns the reply body, its Date and its status.
  virtual Result<HttpReply> GetReply(const std::string& url, size_t max_reply) = 0;

  // POST `body` to `url` with the header "Content-Type: `content_type`";
  // returns the whole reply body.
  virtual Result<std::string> Post(const std::string& url,
                                   std::string_view content_type,
                                   std::string_view body,
                                   size_t max_reply) = 0;

  // POST `body`, byte for byte, to `url` with `headers`: they go out as
  // given, in order, in place of any the transport would add of the same
  // name (Content-Type, Host, User-Agent). Returns the reply body, its
  // Date and its status. Fails at once, sending nothing, when a header's name is empty or
  // holds a colon or white space, or its name or value holds a line break
  // or NUL.
  virtual Result<HttpReply> PostWithHeaders(const std::string& url,
                                            std::span<const HttpHeader> headers,
                                            std::string_view body,
                                            size_t max_reply) = 0;
};

// Whether `headers` may go out as header lines (see PostWithHeaders):
// "" when they may, else what is wrong with the first that may not (its
// name only, never its value).
std::string CheckHeaders(std::span<const HttpHeader> headers);

// The error of a reply body over `limit` bytes:
// "reply larger than <limit> bytes".
Error ReplyTooLarge(size_t limit);

// The error of an exchange that ran out of the transport's time limit:
// kTimedOutText, then ": " and `detail` when it is not empty. The
// transport gives no other error whose text begins so.
inline constexpr char kTimedOutText[] = "Timeout was reached";
Error TimedOut(std::string_view detail);

// Whether `error` is TimedOut's.
bool IsTimedOut(const Error& error);

// Posts `form`, encoded, as application/x-www-form-urlencoded to `url`.
// Returns the reply body (at most `max_reply` bytes) or the transport's
// error.
Result<std::string> PostFormRequest(HttpClient& http, const std::string& url,
                                    const Form& form, size_t max_reply);

// Fetches `echo_url` and returns the trimmed body as a canonical IP address
// text. Fails with the transport's error (ReplyTooLarge(kEchoReplyLimit)
// for a body over kEchoReplyLimit bytes), or "ip not found" when the body
// is not exactly one address, or is one that can never be a host's
// (CanBeHostAddress: 0.0.0.0/8, 127.0.0.0/8, 224.0.0.0/3, ::, ::1,
// ff00::/8).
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
