// Which client a configuration's credentials make, seen by where its first
// request goes and what it carries.
#include "vexal/provider/make_provider.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/build_config.h"

namespace vexal {
namespace {

using testing_support::FakeClock;
using testing_support::RecordingSink;
using testing_support::ScriptedHttp;

TEST(MakeProviderTest, TheCredentialsChooseTheClient) {
  struct Case {
    const char* name;
    std::string token, secret_id, secret_key;
    bool intl;
    std::string url;   // where the listing goes
    std::string sign;  // what the request carries of the credentials
  };
  const std::string api3 = std::string(build::kApi3Url) + "/";
  // Two rows fix precedence: intl without a key pair changes nothing, and a key pair wins over a
  // token. The token's comma is expected percent-encoded, "1,abc" as 1%2Cabc.
  const Case cases[] = {
      {"token", "1,abc", "", "", false, std::string(build::kApiUrl) + "/Record.List",
       "login_token=1%2Cabc"},
      {"token, intl alone", "1,abc", "", "", true, std::string(build::kApiUrl) + "/Record.List",
       "login_token=1%2Cabc"},
      {"key pair", "", "AKIDx", "k", false, api3, "Credential=AKIDx/"},
      {"key pair, intl", "", "AKIDx", "k", true,
       std::string(build::kApi3IntlUrl) + "/", "Credential=AKIDx/"},
      {"both: the key pair", "1,abc", "AKIDx", "k", false, api3, "Credential=AKIDx/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderConfig config(c.token, c.secret_id, c.secret_key, c.intl);
    // Fresh doubles for each case keep the request count below to that case alone; declared before
    // the provider, they are destroyed after it, as MakeProvider requires.
    ScriptedHttp http;
    RecordingSink sink;
    Logger logger(sink);
    FakeClock clock;
    const auto provider = MakeProvider(config, http, logger, clock);
    ASSERT_NE(provider, nullptr);
    // No reply is scripted, so the listing must fail; the call is made only for the request it
    // leaves behind.
    EXPECT_FALSE(provider->List("example.com", "www", RecordType::kA).has_value());
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, c.url);
    // Body and headers are joined into one text, so a case need not say which of them carries its
    // credential.
    std::string carried = requests[0].body;
    for (const auto& [name, value] : requests[0].headers) carried += name + ": " + value + "\n";
    EXPECT_NE(carried.find(c.sign), std::string::npos) << carried;
  }
}

}  // namespace
}  // namespace vexal
