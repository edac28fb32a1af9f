#include "vexal/http.h"

#include "brivel/text.h"
#include "vexal/iptext.h"

namespace vexal {

Result<std::string> PostFormRequest(HttpClient& http, const std::string& url,
                                    const Form& form) {
  return http.Post(url, "application/x-www-form-urlencoded", EncodeForm(form));
}

Result<std::string> GetPublicNetworkIp(HttpClient& http,
                                       const std::string& echo_url) {
  auto body = http.Get(echo_url);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto address = ParseIp(brivel::TrimSpace(*body));
  if (!address) return Fail("ip not found");
  return CanonicalIp(*address);
}

}  // namespace vexal
