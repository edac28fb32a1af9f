// The DNSPod client over the libcurl transport, against the local stand-in
// over real TLS: what reaches the provider, connection reuse within a
// cycle, and failures end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/standin.h"
#include "testing/test_pki.h"
#include "testing/tls_standin_test.h"
#include "vexal/curl_http.h"
#include "vexal/provider/legacy.h"

namespace vexal {
namespace {

using testing_support::Fault;
using testing_support::Standin;
using testing_support::TestPki;
using std::chrono::milliseconds;

// The comma reaches the wire as %2C in the expected forms below, and the part after it is what the
// failure test searches error texts for.
constexpr char kToken[] = "4242,feedc0ffee";

class DnspodTlsTest : public testing_support::TlsStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    testing_support::Options options = TlsOptions();
    options.token = kToken;
    server_ = std::make_unique<Standin>(options);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().text;
    ResetZone();
    Connect(milliseconds(10'000), DefaultUserAgent());
  }

  // Puts back the starting records. The name www has both an AAAA and an A record, with the AAAA
  // first, so a client matching on name alone would pick 1000 instead of 1001.
  void ResetZone() {
    server_->SetZone("example.com",
                     {testing_support::MakeRecord("1000", "www", "AAAA", "2001:db8::1"),
                      testing_support::MakeRecord("1001", "www", "A", "192.0.2.1"),
                      testing_support::MakeRecord("1002", "mail", "A", "192.0.2.2")});
  }

  // A fresh transport and client (the client holds on to the transport).
  void Connect(milliseconds timeout, const std::string& agent) {
    // The old client goes first because it refers to the transport that the next assignment
    // destroys.
    client_.reset();
    http_ = NewCurlHttpClient(CurlOptions{timeout, agent, pki_->ca_file()});
    client_ = std::make_unique<DNSPod>(kToken, *http_, server_->BaseUrl());
  }

  std::string ValueOf(const std::string& id) const {
    const testing_support::Json zones = server_->Zones();
    for (const auto& record : zones["example.com"]) {
      if (record["id"] == id) return record["value"];
    }
    return "<none>";
  }

  // Members are destroyed in reverse order: the client, then the transport it uses, then the
  // server.
  std::unique_ptr<Standin> server_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<DNSPod> client_;
};


TEST_F(DnspodTlsTest, UpdateRidesOneConnectionAndSendsExactForms) {
  auto set = client_->SetDdnsRecord("example.com", "www", "198.51.100.9");
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(ValueOf("1001"), "198.51.100.9");
  EXPECT_EQ(ValueOf("1000"), "2001:db8::1");

  auto requests = server_->Requests();
  // This has to be an ASSERT, since both entries are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/Record.List");
  EXPECT_EQ(requests[0].body,
            "domain=example.com&format=json&login_token=4242%2Cfeedc0ffee");
  EXPECT_EQ(requests[1].target, "/Record.Ddns");
  // The line came back from the listing as "\u9ed8\u8ba4" and goes out as
  // the UTF-8 bytes of that name.
  EXPECT_EQ(requests[1].body,
            "domain=example.com&format=json&login_token=4242%2Cfeedc0ffee"
            "&record_id=1001&record_line=%E9%BB%98%E8%AE%A4&sub_domain=www"
            "&value=198.51.100.9");
  for (const auto& req : requests) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("User-Agent"), DefaultUserAgent());
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.connection, requests[0].connection);
  }
  // Together with the matching connection ids, this shows that the listing and the update shared
  // one TLS session.
  EXPECT_EQ(server_->Handshakes(), 1);
}

TEST_F(DnspodTlsTest, RecordAlreadyHoldingTheAddressIsNotUpdated) {
  auto set = client_->SetDdnsRecord("example.com", "mail", "192.0.2.2");
  ASSERT_TRUE(set) << set.error().text;
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/Record.List");
}

TEST_F(DnspodTlsTest, FailuresEndToEnd) {
  struct Case {
    const char* name;
    const char* path;  // where the fault goes; nullptr: none
    Fault fault;
    const char* agent;  // nullptr: the program's own
    std::string error_part;  // the error text holds this
    size_t requests;         // how many reached the stand-in
  };
  auto make = [](Fault::Kind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
  };
  Fault html = make(Fault::Kind::kHtml);
  html.status = 502;
  Fault code = make(Fault::Kind::kCode);
  code.code = "-8";
  code.message = "Login failed too many times";
  Fault ddns_code = make(Fault::Kind::kCode);
  ddns_code.code = "8";
  ddns_code.message = "Record id invalid";
  // The request count shows where the call stopped: a fault on the listing leaves 1, because no
  // update follows, while a fault on the update leaves 2.
  const Case cases[] = {
      {"HTML 502 page", "/Record.List", html, nullptr, "syntax error", 1},
      {"truncated JSON", "/Record.List", make(Fault::Kind::kTruncatedJson), nullptr,
       "syntax error", 1},
      {"stalled body", "/Record.List", make(Fault::Kind::kStallBody), nullptr,
       "Timeout was reached", 1},
      {"connection closed mid-body", "/Record.List", make(Fault::Kind::kCloseMidBody),
       nullptr, "Transferred a partial file", 1},
      {"list code with message", "/Record.List", code, nullptr,
       "Login failed too many times", 1},
      {"code as a number", "/Record.List", make(Fault::Kind::kNumberCode), nullptr,
       "type error", 1},
      {"ttl as a number", "/Record.List", make(Fault::Kind::kNumberTtl), nullptr,
       "type error", 1},
      {"no records key", "/Record.List", make(Fault::Kind::kNoRecords), nullptr,
       "record not found", 1},
      {"update code not 1", "/Record.Ddns", ddns_code, nullptr, "update record error", 2},
      {"update body stalls", "/Record.Ddns", make(Fault::Kind::kStallBody), nullptr,
       "Timeout was reached", 2},
      {"User-Agent of a browser", nullptr, {}, "Mozilla/5.0 (X11; Linux x86_64)",
       "User-Agent", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    server_->ClearFaults();
    ResetZone();
    if (c.path != nullptr) server_->InjectFault(c.path, c.fault);
    // One second, against the ten in SetUp, keeps the stalled rows short. The new transport also
    // means no row inherits a connection that a previous fault broke.
    Connect(milliseconds(1'000), c.agent != nullptr ? c.agent : DefaultUserAgent());

    auto set = client_->SetDdnsRecord("example.com", "www", "198.51.100.9");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().text.find(c.error_part), std::string::npos) << set.error().text;
    // The secret half of the token must not appear in any error text, whichever way the call
    // failed.
    EXPECT_EQ(set.error().text.find("feedc0ffee"), std::string::npos) << set.error().text;
    EXPECT_EQ(server_->Requests().size(), c.requests);
  }
}

TEST_F(DnspodTlsTest, WrongTokenFailsWithTheProvidersMessage) {
  server_->SetToken("4242,other");
  auto set = client_->SetDdnsRecord("example.com", "www", "198.51.100.9");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "Login fail, please check login info");
}

}  // namespace
}  // namespace vexal
