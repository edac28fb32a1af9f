// The API token never shows in an error text: whatever the peer does, the
// errors of the address lookup and of the DNSPod client (transport, TLS,
// time limit, JSON reader, provider status) hold no form of it. The one
// text that is passed through as the provider wrote it, DNSPod's status
// message, is shown here for what it is. (The update cycle logs no error
// text at all; the fault matrix checks what the running program writes.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/standin.h"
#include "testing/test_pki.h"
#include "testing/tls_standin_test.h"
#include "vexal/curl_http.h"
#include "vexal/provider/legacy.h"
#include "vexal/http.h"

namespace vexal {
namespace {

using testing_support::Fault;
using testing_support::Standin;
using testing_support::TestPki;
using std::chrono::milliseconds;

constexpr char kId[] = "9876543";
constexpr char kSecret[] = "5ec7e70a11ce0b0bc0ffeec0ffee5ec7";
constexpr char kToken[] = "9876543,5ec7e70a11ce0b0bc0ffeec0ffee5ec7";

// Every form of the token a leak could take.
const std::vector<std::string>& TokenForms() {
  static const std::vector<std::string> forms = {
      kId, kSecret, kToken, std::string(kId) + "%2C" + kSecret,
      std::string(kId) + "%2c" + kSecret};
  return forms;
}

// "" when `text` holds no form of the token, else the form found.
std::string TokenIn(const std::string& text) {
  for (const auto& form : TokenForms()) {
    if (text.find(form) != std::string::npos) return form;
  }
  return "";
}

// Replies that quote the token where the reader stops: an unterminated
// string, a bad literal, a bad escape, a control character.
std::vector<std::string> BodiesQuotingTheToken() {
  const std::string token = kToken;
  return {
      R"({"status":{"code":"-1","message":"Login fail for )" + token,
      R"({"status":{"code":"-1","message":")" + token + "\x01\"}}",
      R"({"status":{"code":"-1","message":"\q)" + token + "\"}}",
      R"({"status":{"code":")" + token + R"("}, )" + token + "}",
      R"({"records":[{"id":")" + token + R"("},{"id":"1",)" + token,
      token,
      "\"" + token,
      "<html><body>" + token + "</body></html>",
  };
}

TEST(Secrets, ReaderErrorsQuoteNoBodyBytes) {
  for (const auto& body : BodiesQuotingTheToken()) {
    SCOPED_TRACE(body);
    const auto list = DecodeRecordList(body);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().text.find("syntax error"), std::string::npos)
        << list.error().text;
    EXPECT_EQ(TokenIn(list.error().text), "") << list.error().text;
    const auto ddns = DecodeDdnsReply(body);
    ASSERT_FALSE(ddns);
    EXPECT_EQ(TokenIn(ddns.error().text), "") << ddns.error().text;
  }
}

// The stand-in over TLS with the real transport, a short time limit.
class SecretsOverTls : public testing_support::TlsStandinTest {
 protected:
  // Besides the suite's authority and certificate: an authority nobody
  // trusts, and a certificate for another name.
  static void SetUpTestSuite() {
    TlsStandinTest::SetUpTestSuite();
    ASSERT_NE(pki_, nullptr);
    auto other = TestPki::Create("vexal untrusted CA");
    ASSERT_TRUE(other) << other.error().text;
    auto wrong = pki_->IssueServer("wrong-name", {"other.example.org"}, {});
    ASSERT_TRUE(wrong) << wrong.error().text;
    other_ca_ = other->release();
    wrong_name_ = new testing_support::ServerCert(*wrong);
  }
  static void TearDownTestSuite() {
    delete other_ca_;
    delete wrong_name_;
    TlsStandinTest::TearDownTestSuite();
  }

  static std::unique_ptr<Standin> Serve(const testing_support::ServerCert& cert) {
    testing_support::Options options = TlsOptions(&cert);
    options.token = kToken;
    auto server = std::make_unique<Standin>(options);
    auto started = server->Start();
    EXPECT_TRUE(started) << started.error().text;
    server->SetZone("example.com",
                    {testing_support::MakeRecord("1001", "www", "A", "192.0.2.1")});
    return server;
  }

  static std::unique_ptr<HttpClient> Transport(const std::string& ca_file) {
    return NewCurlHttpClient(CurlOptions{milliseconds(400), DefaultUserAgent(), ca_file});
  }

  static inline TestPki* other_ca_ = nullptr;
  static inline testing_support::ServerCert* wrong_name_ = nullptr;
};

Fault Make(Fault::Kind kind, int status = 200, std::string body = "") {
  Fault fault;
  fault.kind = kind;
  fault.status = status;
  fault.body = std::move(body);
  fault.delay = milliseconds(1'500);  // past the 400 ms limit
  fault.times = 0;
  return fault;
}

TEST_F(SecretsOverTls, NoErrorOfTheClientHoldsTheToken) {
  using Kind = Fault::Kind;
  struct Case {
    std::string name;
    std::string path;  // where the fault goes; "" for none
    Fault fault;
    enum { kNormal, kStopped, kOtherCa, kWrongName } peer = kNormal;
  };
  std::vector<Case> cases = {
      {"connection refused", "", {}, Case::kStopped},
      {"untrusted CA", "", {}, Case::kOtherCa},
      {"certificate for another name", "", {}, Case::kWrongName},
  };
  for (const std::string path : {"/Record.List", "/Record.Ddns"}) {
    const std::vector<std::pair<std::string, Fault>> faults = {
        {"no answer", Make(Kind::kDelay)},
        {"stalled body", Make(Kind::kStallBody)},
        {"closed mid-body", Make(Kind::kCloseMidBody)},
        {"reset mid-body", Make(Kind::kResetMidBody)},
        {"HTML 502", Make(Kind::kHtml, 502)},
        {"truncated JSON", Make(Kind::kTruncatedJson)},
        {"code as a number", Make(Kind::kNumberCode)},
        {"update refused", Make(Kind::kCode)},
    };
    for (const auto& [name, fault] : faults) cases.push_back({path + " " + name, path, fault});
    if (path == "/Record.List") {
      cases.push_back({path + " ttl as a number", path, Make(Kind::kNumberTtl)});
    }
    for (const auto& body : BodiesQuotingTheToken()) {
      cases.push_back({path + " body " + body.substr(0, 30), path, Make(Kind::kBody, 200, body)});
    }
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.peer == Case::kWrongName ? *wrong_name_ : *cert_);
    const std::string url = server->BaseUrl();
    if (c.peer == Case::kStopped) server->Stop();
    if (!c.path.empty()) server->InjectFault(c.path, c.fault);
    auto http = Transport(c.peer == Case::kOtherCa ? other_ca_->ca_file() : pki_->ca_file());
    DNSPod client(kToken, *http, url);

    const auto listed = client.GetRecordList("example.com");
    const Status set = client.SetDdnsRecord("example.com", "www", "198.51.100.9");
    // Every case fails somewhere, or it tests nothing.
    ASSERT_FALSE(listed && set);
    std::vector<std::string> errors;
    if (!listed) errors.push_back(listed.error().text);
    if (!set) errors.push_back(set.error().text);
    for (const std::string& error : errors) EXPECT_EQ(TokenIn(error), "") << error;
  }
}

TEST_F(SecretsOverTls, NoErrorOfTheLookupHoldsTheToken) {
  using Kind = Fault::Kind;
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"the token as the answer", Make(Kind::kBody, 200, kToken)},
      {"the token with status 500", Make(Kind::kBody, 500, std::string(kToken) + "\n")},
      {"no answer", Make(Kind::kDelay)},
      {"stalled body", Make(Kind::kStallBody)},
      {"closed mid-body", Make(Kind::kCloseMidBody)},
      {"reset mid-body", Make(Kind::kResetMidBody)},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    auto server = Serve(*cert_);
    server->SetEchoText(kToken);
    server->InjectFault("/", fault);
    auto http = Transport(pki_->ca_file());
    const auto address = GetPublicNetworkIp(*http, server->BaseUrl() + "/");
    ASSERT_FALSE(address);
    EXPECT_EQ(TokenIn(address.error().text), "") << address.error().text;
  }
}

// DNSPod's status message is the provider's own text and passes up as it
// is, even when it quotes the token (which DNSPod itself does not do); it
// never reaches the log.
TEST_F(SecretsOverTls, ProviderMessagePassesUpUnchanged) {
  auto server = Serve(*cert_);
  Fault fault = Make(Fault::Kind::kCode);
  fault.code = "-1";
  fault.message = std::string("Login fail: ") + kToken;
  server->InjectFault("/Record.List", fault);
  auto http = Transport(pki_->ca_file());
  DNSPod client(kToken, *http, server->BaseUrl());
  const auto listed = client.GetRecordList("example.com");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, *fault.message);
}

}  // namespace
}  // namespace vexal
