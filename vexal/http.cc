#include "vexal/http.h"

#include "brivel/text.h"
#include "vexal/iptext.h"

namespace vexal {

Error ReplyTooLarge(size_t limit) {
  return Error{"reply larger than " + std::to_string(limit) + " bytes"};
}

Error TimedOut(std::string_view detail) {
  std::string text = kTimedOutText;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Error{std::move(text)};
}

bool IsTimedOut(const Error& error) {
  return std::string_view(error.text).starts_with(kTimedOutText);
}

std::string CheckHeaders(std::span<const HttpHeader> headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.empty()) return "a header without a name";
    if (h.name.find_first_of(std::string_view(":\r\n\t \0", 6)) != std::string::npos) {
      return "the name of a header holds a colon, white space or a line break";
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "header " + h.name + " holds a line break";
    }
  }
  return "";
}

Result<std::string> PostFormRequest(HttpClient& http, const std::string& url,
                                    const Form& form, size_t max_reply) {
  return http.Post(url, "application/x-www-form-urlencoded", EncodeForm(form),
                   max_reply);
}

namespace {

// The trimmed body of `echo_url` as an address that can be a host's.
Result<IpAddress> EchoedAddress(HttpClient& http, const std::string& echo_url) {
  auto body = http.Get(echo_url, kEchoReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto address = ParseIp(brivel::TrimSpace(*body));
  if (!address || !CanBeHostAddress(*address)) return Fail("ip not found");
  return *address;
}

}  // namespace

Result<std::string> GetPublicNetworkIp(HttpClient& http,
                                       const std::string& echo_url) {
  const auto address = EchoedAddress(http, echo_url);
  if (!address) return std::unexpected(address.error());
  return CanonicalIp(*address);
}

Result<std::string> GetPublicNetworkIpv6(HttpClient& http,
                                         const std::string& echo6_url) {
  const auto address = EchoedAddress(http, echo6_url);
  if (!address) return std::unexpected(address.error());
  if (IsIpv4Mapped(*address)) return Fail("ip not found");
  return CanonicalIp(*address);
}

}  // namespace vexal
