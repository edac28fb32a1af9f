// The stand-in's API 3.0 (POST / with TC3-HMAC-SHA256 signatures) over real
// TLS, asked with the program's signer and read with the program's reply
// readers: the actions on the same zones as the form API, the signature
// checks as the provider makes them, its clock and the Date of its replies,
// and faults per action.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/standin.h"
#include "testing/test_pki.h"
#include "testing/tls_standin_test.h"
#include "vexal/provider/api3_reply.h"
#include "vexal/http_date.h"
#include "vexal/provider/tc3_signer.h"

namespace vexal {
namespace {

using testing_support::Fault;
using testing_support::Json;
using testing_support::MakeRecord;
using testing_support::Standin;
using testing_support::TestPki;

constexpr char kSecretId[] = "AKIDstandinTestSecretId0123456789";
constexpr char kSecretKey[] = "Zq8StandinTestSecretKey012345678";

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// One reply: the HTTP status, the Date header and the body.
struct Reply {
  int status = 0;
  std::string date;
  std::string body;
};

class StandinApi3Test : public testing_support::TlsStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    testing_support::Options options = TlsOptions();
    options.secrets = {{kSecretId, kSecretKey}};
    server_ = std::make_unique<Standin>(options);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().text;
    server_->SetZone("example.com",
                     {MakeRecord("1000", "www", "AAAA", "2001:db8::1"),
                      MakeRecord("1001", "www", "A", "192.0.2.1", "默认", "120"),
                      MakeRecord("1002", "mail", "A", "192.0.2.2", "电信"),
                      MakeRecord("1003", "@", "NS", "f1g1ns1.dnspod.net.")});
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  Tc3Request Request(const std::string& action, const std::string& payload) const {
    Tc3Request request;
    request.host = Host();
    request.service = std::string(kDnspodService);
    request.action = action;
    request.version = std::string(kDnspodVersion);
    request.payload = payload;
    return request;
  }

  // POSTs `body` to "/" with `headers` as given (Content-Type among them).
  Reply Send(const std::vector<HttpHeader>& headers, const std::string& body) {
    httplib::SSLClient client("127.0.0.1", server_->port());
    client.set_ca_cert_path(pki_->ca_file().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    httplib::Headers sent;
    std::string content_type;
    for (const auto& h : headers) {
      if (h.name == "Content-Type") {
        content_type = h.value;
      } else {
        sent.emplace(h.name, h.value);
      }
    }
    auto res = client.Post("/", sent, body, content_type.c_str());
    if (!res) {
      ADD_FAILURE() << "no reply: " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, res->get_header_value("Date"), res->body};
  }

  // Signs and sends `action` with `payload` as the signer says, at
  // `timestamp` (the system's time when absent).
  Reply Call(const std::string& action, const std::string& payload,
             std::optional<int64_t> timestamp = std::nullopt,
             const Tc3Signer* signer = nullptr) {
    const Tc3Signer own(kSecretId, kSecretKey);
    if (signer == nullptr) signer = &own;
    auto headers = signer->Headers(Request(action, payload), timestamp.value_or(SystemNow()));
    if (!headers) {
      ADD_FAILURE() << headers.error().text;
      return {};
    }
    return Send(*headers, payload);
  }

  static std::string ErrorCode(const Reply& reply) {
    Api3ModifyReply decoded;
    auto status = DecodeApi3ModifyReplyInto(reply.body, decoded);
    EXPECT_TRUE(status) << (status ? "" : status.error().text) << " in " << reply.body;
    EXPECT_FALSE(decoded.RequestId.empty()) << reply.body;
    return decoded.Error.Code;
  }

  Json Record(const std::string& id) const {
    const Json zones = server_->Zones();
    for (const auto& record : zones["example.com"]) {
      if (record["id"] == id) return record;
    }
    return nullptr;
  }

  std::unique_ptr<Standin> server_;
};


// A compact text of a listing: the counts, then "id:name:type:value:line:
// line id:ttl:status" per record; or the error code.
std::string ShowList(const Reply& reply) {
  Api3RecordList list;
  auto status = DecodeApi3RecordListInto(reply.body, list);
  if (!status) return "undecodable: " + status.error().text;
  if (!list.Error.Code.empty()) return list.Error.Code;
  auto num = [](const std::optional<uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  std::string out = num(list.RecordCountInfo.SubdomainCount) + "/" +
                    num(list.RecordCountInfo.TotalCount) + "/" +
                    num(list.RecordCountInfo.ListCount);
  for (const auto& r : list.RecordList) {
    out += " " + num(r.RecordId) + ":" + r.Name + ":" + r.Type + ":" + r.Value +
           ":" + r.Line + ":" + r.LineId + ":" + num(r.TTL) + ":" + r.Status;
  }
  return out;
}

TEST_F(StandinApi3Test, DescribeRecordListFiltersAndPages) {
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"Domain":"example.com"})",
       "3/4/4 1000:www:AAAA:2001:db8::1:默认:0:600:ENABLE "
       "1001:www:A:192.0.2.1:默认:0:120:ENABLE 1002:mail:A:192.0.2.2:电信:10=0:600:ENABLE "
       "1003:@:NS:f1g1ns1.dnspod.net.:默认:0:600:ENABLE"},
      {R"({"Domain":"example.com","Subdomain":"www"})",
       "1/2/2 1000:www:AAAA:2001:db8::1:默认:0:600:ENABLE "
       "1001:www:A:192.0.2.1:默认:0:120:ENABLE"},
      {R"({"Domain":"example.com","Subdomain":"www","RecordType":"A"})",
       "1/1/1 1001:www:A:192.0.2.1:默认:0:120:ENABLE"},
      {R"({"Domain":"example.com","RecordType":"A","Offset":1,"Limit":1})",
       "2/2/1 1002:mail:A:192.0.2.2:电信:10=0:600:ENABLE"},
      {R"({"Domain":"example.com","Offset":4})", "3/4/0"},
      // No match, exact names only.
      {R"({"Domain":"example.com","Subdomain":"WWW"})", "ResourceNotFound.NoDataOfRecord"},
      {R"({"Domain":"example.com","Subdomain":"www","RecordType":"MX"})",
       "ResourceNotFound.NoDataOfRecord"},
      {R"({"Domain":"example.org"})", "InvalidParameterValue.DomainNotExists"},
      // Parameters as the provider takes them.
      {R"({})", "MissingParameter"},
      {R"({"Domain":"example.com","Limit":0})", "InvalidParameter.LimitInvalid"},
      {R"({"Domain":"example.com","Limit":3001})", "InvalidParameter.LimitInvalid"},
      {R"({"Domain":"example.com","Offset":-1})", "InvalidParameter.OffsetInvalid"},
      {R"({"Domain":"example.com","Limit":"10"})", "InvalidParameter"},
      {R"({"Domain":["example.com"]})", "InvalidParameter"},
      {R"({"Domain":"example.com","SubDomain":"www"})", "UnknownParameter"},
      {R"(["Domain"])", "InvalidParameter"},
      {R"({"Domain":)", "InvalidParameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Reply reply = Call("DescribeRecordList", c.payload);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(ShowList(reply), c.want) << reply.body;
  }
}

TEST_F(StandinApi3Test, ModifyActionsChangeTheZoneTheFormApiLists) {
  // ModifyDynamicDNS without Ttl or SubDomain: the zone's TTL, the host "@".
  Reply reply = Call("ModifyDynamicDNS",
                     R"({"Domain":"example.com","RecordId":1001,"RecordLine":"默认",)"
                     R"("Value":"198.51.100.9"})");
  Api3ModifyReply modified;
  ASSERT_TRUE(DecodeApi3ModifyReplyInto(reply.body, modified)) << reply.body;
  EXPECT_EQ(modified.Error.Code, "");
  EXPECT_EQ(modified.RecordId, 1001u);
  Json record = Record("1001");
  EXPECT_EQ(record["value"], "198.51.100.9");
  EXPECT_EQ(record["name"], "@");
  EXPECT_EQ(record["ttl"], "600");

  // With them, both kept; an AAAA record takes an IPv6 address.
  reply = Call("ModifyDynamicDNS",
               R"({"Domain":"example.com","RecordId":1000,"RecordLine":"默认",)"
               R"("Value":"2001:db8::7","SubDomain":"www","Ttl":120})");
  EXPECT_EQ(ErrorCode(reply), "") << reply.body;
  record = Record("1000");
  EXPECT_EQ(record["value"], "2001:db8::7");
  EXPECT_EQ(record["name"], "www");
  EXPECT_EQ(record["ttl"], "120");

  // ModifyRecord rewrites the record; the listing shows it.
  reply = Call("ModifyRecord",
               R"({"Domain":"example.com","RecordId":1002,"RecordType":"AAAA",)"
               R"("RecordLine":"默认","Value":"2001:db8::2","SubDomain":"mail","TTL":300})");
  EXPECT_EQ(ErrorCode(reply), "") << reply.body;
  EXPECT_EQ(ShowList(Call("DescribeRecordList",
                          R"({"Domain":"example.com","Subdomain":"mail"})")),
            "1/1/1 1002:mail:AAAA:2001:db8::2:默认:0:300:ENABLE");

  // Refusals change nothing.
  const struct {
    const char* action;
    std::string payload;
    std::string code;
  } refused[] = {
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":1001,"RecordLine":"默认","Value":"2001:db8::9"})",
       "InvalidParameter.RecordValueInvalid"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":1003,"RecordLine":"默认","Value":"192.0.2.9"})",
       "InvalidParameter.RecordTypeInvalid"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":9999,"RecordLine":"默认","Value":"192.0.2.9"})",
       "InvalidParameter.RecordIdInvalid"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":"1001","RecordLine":"默认","Value":"192.0.2.9"})",
       "InvalidParameter"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":1001,"RecordLine":"默认","Value":"192.0.2.9","TTL":60})",
       "UnknownParameter"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":1001,"Value":"192.0.2.9"})", "MissingParameter"},
      {"ModifyDynamicDNS",
       R"({"Domain":"example.com","RecordId":1001,"RecordLine":"默认","Value":"192.0.2.9","Ttl":0})",
       "InvalidParameterValue.TTLInvalid"},
      {"ModifyRecord",
       R"({"Domain":"example.com","RecordId":1001,"RecordType":"CNAME","RecordLine":"默认","Value":"a."})",
       "InvalidParameter.RecordTypeInvalid"},
      {"ModifyRecord",
       R"({"Domain":"example.com","RecordId":1001,"RecordType":"A","RecordLine":"默认","Value":"192.0.2.9","Ttl":60})",
       "UnknownParameter"},
  };
  const Json before = server_->Zones();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ErrorCode(Call(c.action, c.payload)), c.code);
  }
  EXPECT_EQ(server_->Zones(), before);
}

// CreateRecord makes a record the form API lists too, after the listing
// lag; its refusals change nothing.
TEST_F(StandinApi3Test, CreateRecordMakesARecordListedAfterTheLag) {
  server_->SetListingLag(std::chrono::milliseconds(400));
  const auto made = std::chrono::steady_clock::now();
  Reply reply = Call("CreateRecord",
                     R"({"Domain":"example.com","SubDomain":"home","RecordType":"A",)"
                     R"("RecordLine":"电信","Value":"192.0.2.7"})");
  Api3CreateReply created;
  ASSERT_TRUE(DecodeApi3CreateReplyInto(reply.body, created)) << reply.body;
  EXPECT_EQ(created.Error.Code, "") << reply.body;
  EXPECT_EQ(created.RecordId, 1000000u);  // the largest id plus one, at least 1000000
  const Json record = Record("1000000");
  EXPECT_EQ(record["line"], "电信");
  EXPECT_EQ(record["value"], "192.0.2.7");
  const std::string list = R"({"Domain":"example.com","Subdomain":"home"})";
  const std::string shown = ShowList(Call("DescribeRecordList", list));
  if (std::chrono::steady_clock::now() - made < std::chrono::milliseconds(400)) {
    EXPECT_EQ(shown, "ResourceNotFound.NoDataOfRecord");
  }
  // Still changed by its id while unlisted.
  EXPECT_EQ(ErrorCode(Call("ModifyDynamicDNS",
                           R"({"Domain":"example.com","SubDomain":"home","RecordId":1000000,)"
                           R"("RecordLine":"电信","Value":"192.0.2.8"})")),
            "");
  while (std::chrono::steady_clock::now() - made < std::chrono::milliseconds(450)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ShowList(Call("DescribeRecordList", list)),
            "1/1/1 1000000:home:A:192.0.2.8:电信:10=0:600:ENABLE");

  const struct {
    std::string payload;
    std::string code;
  } refused[] = {
      {R"({"Domain":"example.com","SubDomain":"home","RecordType":"A","RecordLine":"电信","Value":"192.0.2.8"})",
       "InvalidParameter.DomainRecordExist"},
      {R"({"Domain":"example.com","SubDomain":"home","RecordType":"A","RecordLine":"教育网","Value":"192.0.2.9"})",
       "InvalidParameter.RecordLineInvalid"},
      {R"({"Domain":"example.com","SubDomain":"home","RecordType":"AAAA","RecordLine":"默认","Value":"192.0.2.9"})",
       "InvalidParameter.RecordValueInvalid"},
      {R"({"Domain":"example.org","SubDomain":"home","RecordType":"A","RecordLine":"默认","Value":"192.0.2.9"})",
       "InvalidParameterValue.DomainNotExists"},
      {R"({"Domain":"example.com","SubDomain":"home","RecordType":"A","RecordLine":"默认","Value":"192.0.2.9","TTL":60})",
       "UnknownParameter"},
  };
  const Json before = server_->Zones();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ErrorCode(Call("CreateRecord", c.payload)), c.code);
  }
  EXPECT_EQ(server_->Zones(), before);
}

// Record.Create on the form API: a record per name, type and line up to the
// limit, refused past it.
TEST_F(StandinApi3Test, RecordCreateOnTheFormApi) {
  httplib::SSLClient client("127.0.0.1", server_->port());
  client.set_ca_cert_path(pki_->ca_file().c_str());
  client.enable_server_certificate_verification(true);
  httplib::Headers headers = {{"User-Agent", "vexal-test/1.0 (test@example.org)"}};
  const auto create = [&](const std::string& value) {
    const std::string body =
        "domain=example.com&format=json&login_token=13490%2C6b5976c68aba5b14a0558b77c17c3932"
        "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&sub_domain=www&value=" + value;
    auto res = client.Post("/Record.Create", headers, body, "application/x-www-form-urlencoded");
    if (!res) return std::string("no reply");
    const Json reply = Json::parse(res->body, nullptr, false);
    if (reply.is_discarded()) return "not JSON: " + res->body;
    const std::string code = reply["status"]["code"].get<std::string>();
    return code == "1" ? code + " " + reply["record"]["id"].get<std::string>() : code;
  };
  // www has one A record on 默认 (1001); nine more may be made.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(create("198.51.100." + std::to_string(i)), "1 " + std::to_string(1000000 + i));
  }
  EXPECT_EQ(create("198.51.100.50"), "500025");
  EXPECT_EQ(create("198.51.100.0"), "104");  // exists, whatever the limit
  EXPECT_EQ(create("not-an-address"), "34");
}

// Every way a request can fail the provider's check, and what is answered.
TEST_F(StandinApi3Test, SignatureChecks) {
  const std::string payload = R"({"Domain":"example.com","Subdomain":"www"})";
  const Tc3Signer good(kSecretId, kSecretKey);
  const Tc3Signer wrong_key(kSecretId, "not the key");
  const Tc3Signer unknown_id("AKIDnobodyKnowsThisId", kSecretKey);
  auto headers = [&](const Tc3Signer& signer, Tc3Request request, int64_t at) {
    auto h = signer.Headers(request, at);
    EXPECT_TRUE(h);
    return h ? *h : std::vector<HttpHeader>{};
  };
  auto replace = [](std::vector<HttpHeader> h, const std::string& name,
                    const std::string& value) {
    for (auto& header : h) {
      if (header.name == name) header.value = value;
    }
    return h;
  };
  const int64_t now = SystemNow();
  const Tc3Request request = Request("DescribeRecordList", payload);
  const Tc3Request other_service = [&] {
    auto r = request;
    r.service = "cvm";
    return r;
  }();
  const Tc3Request other_host = [&] {
    auto r = request;
    r.host = "dnspod.tencentcloudapi.com";
    return r;
  }();
  const struct {
    const char* what;
    std::vector<HttpHeader> headers;
    std::string body;
    std::string code;  // "" when accepted
  } cases[] = {
      {"signed right", headers(good, request, now), payload, ""},
      {"295 s behind", headers(good, request, now - 295), payload, ""},
      {"295 s ahead", headers(good, request, now + 295), payload, ""},
      {"305 s behind", headers(good, request, now - 305), payload,
       "AuthFailure.SignatureExpire"},
      {"305 s ahead", headers(good, request, now + 305), payload,
       "AuthFailure.SignatureExpire"},
      {"another key", headers(wrong_key, request, now), payload,
       "AuthFailure.SignatureFailure"},
      {"an unknown SecretId", headers(unknown_id, request, now), payload,
       "AuthFailure.SecretIdNotFound"},
      {"unknown and expired: the SecretId first", headers(unknown_id, request, now - 3600),
       payload, "AuthFailure.SecretIdNotFound"},
      {"the body changed after signing", headers(good, request, now),
       R"({"Domain":"example.com","Subdomain":"mail"})", "AuthFailure.SignatureFailure"},
      {"the service of another product", headers(good, other_service, now), payload,
       "AuthFailure.SignatureFailure"},
      {"signed for another host", replace(headers(good, other_host, now), "Host", Host()),
       payload, "AuthFailure.SignatureFailure"},
      {"sent with another content type",
       replace(headers(good, request, now), "Content-Type", "application/json"), payload,
       "AuthFailure.SignatureFailure"},
      {"sent as another action",
       replace(headers(good, request, now), "X-TC-Action", "ModifyRecord"), payload,
       "AuthFailure.SignatureFailure"},
      {"a timestamp other than the signed one",
       replace(headers(good, request, now), "X-TC-Timestamp", std::to_string(now + 1)),
       payload, "AuthFailure.SignatureFailure"},
      {"no Authorization",
       replace(headers(good, request, now), "Authorization", ""), payload,
       "AuthFailure.InvalidAuthorization"},
      {"an Authorization of another form",
       replace(headers(good, request, now), "Authorization", "Basic dXNlcjpwYXNz"),
       payload, "AuthFailure.InvalidAuthorization"},
      {"no X-TC-Timestamp",
       replace(headers(good, request, now), "X-TC-Timestamp", "soon"), payload,
       "AuthFailure.InvalidAuthorization"},
      // The version is not signed: checked after the signature.
      {"another version", replace(headers(good, request, now), "X-TC-Version", "2018-08-26"),
       payload, "NoSuchVersion"},
      {"an action it does not know",
       headers(good, Request("DescribeDomainList", payload), now), payload, "InvalidAction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Send(c.headers, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(ErrorCode(reply), c.code) << reply.body;
  }
  // Nothing that went out holds the SecretKey.
  for (const auto& req : server_->Requests()) {
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(value.find(kSecretKey), std::string::npos) << name << ": " << value;
    }
    EXPECT_EQ(req.body.find(kSecretKey), std::string::npos);
  }
}

// The stand-in's clock can be hours off the caller's: a request signed with
// the caller's time is then refused as expired, and the Date of the reply
// tells the time that a request signed again must carry.
TEST_F(StandinApi3Test, AClockHoursAheadAndTheDateOfItsReplies) {
  server_->SetClockOffset(std::chrono::hours(3));
  // The stand-in's own reading of its clock.
  EXPECT_NEAR(static_cast<double>(server_->ClockNow() - SystemNow()), 3 * 3600.0, 2.0);
  const std::string payload = R"({"Domain":"example.com","Subdomain":"mail"})";
  const Reply refused = Call("DescribeRecordList", payload);
  EXPECT_EQ(ErrorCode(refused), "AuthFailure.SignatureExpire");
  EXPECT_EQ(ClassifyApi3Error(ErrorCode(refused)), Api3ErrorClass::kSignatureExpire);

  const std::optional<int64_t> provider_time = ParseHttpDate(refused.date);
  ASSERT_TRUE(provider_time) << "Date: " << refused.date;
  EXPECT_NEAR(static_cast<double>(*provider_time - SystemNow()), 3 * 3600.0, 5.0);

  const Reply accepted = Call("DescribeRecordList", payload, *provider_time);
  EXPECT_EQ(ShowList(accepted), "1/1/1 1002:mail:A:192.0.2.2:电信:10=0:600:ENABLE");

  // Every reply carries the Date, the form API's and the echo's too.
  httplib::SSLClient client("127.0.0.1", server_->port());
  client.set_ca_cert_path(pki_->ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto expect_date = [](const httplib::Result& res) {
    ASSERT_TRUE(res);
    const auto date = ParseHttpDate(res->get_header_value("Date"));
    ASSERT_TRUE(date) << res->get_header_value("Date");
    EXPECT_NEAR(static_cast<double>(*date - SystemNow()), 3 * 3600.0, 5.0);
  };
  expect_date(client.Get("/"));
  expect_date(client.Post("/Record.List", "", "text/plain"));

  server_->SetClockOffset(std::chrono::seconds(-7200));
  EXPECT_EQ(ErrorCode(Call("DescribeRecordList", payload)), "AuthFailure.SignatureExpire");
  server_->SetClockOffset(std::chrono::seconds(0));
  EXPECT_EQ(ErrorCode(Call("DescribeRecordList", payload)), "");
}

TEST_F(StandinApi3Test, FaultsPerAction) {
  Fault limit;
  limit.kind = Fault::Kind::kCode;
  limit.code = "RequestLimitExceeded";
  limit.message = "too many requests";
  limit.times = 2;
  server_->InjectFault("DescribeRecordList", limit);
  Fault html;
  html.kind = Fault::Kind::kHtml;
  html.status = 502;
  server_->InjectFault("ModifyDynamicDNS", html);

  const std::string list = R"({"Domain":"example.com"})";
  // A bad signature is still refused as such: the fault's answer comes
  // after the check (the request uses up one of its times all the same).
  const Tc3Signer wrong_key(kSecretId, "not the key");
  EXPECT_EQ(ErrorCode(Call("DescribeRecordList", list, std::nullopt, &wrong_key)),
            "AuthFailure.SignatureFailure");
  const Reply limited = Call("DescribeRecordList", list);
  EXPECT_EQ(ErrorCode(limited), "RequestLimitExceeded");
  EXPECT_EQ(ClassifyApi3Error(ErrorCode(limited)), Api3ErrorClass::kHold);
  EXPECT_NE(limited.body.find("too many requests"), std::string::npos);
  // Twice only; the other action's fault is its own.
  EXPECT_EQ(ShowList(Call("DescribeRecordList", R"({"Domain":"example.com","Subdomain":"mail"})")),
            "1/1/1 1002:mail:A:192.0.2.2:电信:10=0:600:ENABLE");
  const Reply page = Call("ModifyDynamicDNS",
                          R"({"Domain":"example.com","RecordId":1001,"RecordLine":"默认",)"
                          R"("Value":"198.51.100.9"})");
  EXPECT_EQ(page.status, 502);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
  EXPECT_EQ(Record("1001")["value"], "192.0.2.1");

  Fault no_list;
  no_list.kind = Fault::Kind::kNoRecords;
  server_->InjectFault("DescribeRecordList", no_list);
  EXPECT_EQ(ShowList(Call("DescribeRecordList", list)), "3/4/4");
}

}  // namespace
}  // namespace vexal
