// The API 3.0 client over a scripted transport.
#include "vexal/provider/api3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/doubles.h"
#include "vexal/http.h"
#include "vexal/http_date.h"

namespace vexal {
namespace {

using testing_support::FakeClock;
using testing_support::RecordingSink;
using testing_support::ScriptedHttp;

constexpr char kEndpoint[] = "https://dnspod.tencentcloudapi.com";
constexpr char kUrl[] = "https://dnspod.tencentcloudapi.com/";
constexpr char kId[] = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE";
constexpr char kKey[] = "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE";
constexpr int64_t kNow = 1'700'000'000;

std::string Error(const std::string& code, const std::string& message = "m") {
  return R"({"Response":{"Error":{"Code":")" + code + R"(","Message":")" + message +
         R"("},"RequestId":"r"}})";
}

std::string ListReply(const std::string& records, int total) {
  return R"({"Response":{"RecordCountInfo":{"SubdomainCount":1,"TotalCount":)" +
         std::to_string(total) + R"(,"ListCount":1},"RecordList":[)" + records +
         R"(],"RequestId":"r"}})";
}

std::string Rec(int id, const std::string& name, const std::string& type, const std::string& value,
                int ttl = 120) {
  return R"({"RecordId":)" + std::to_string(id) + R"(,"Name":")" + name + R"(","Type":")" +
         type + R"(","Value":")" + value + R"(","Line":"默认","LineId":"0","TTL":)" +
         std::to_string(ttl) + R"(,"Status":"ENABLE"})";
}

constexpr char kModified[] = R"({"Response":{"RecordId":31,"RequestId":"r"}})";

class Api3ClientTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // Past the time stamp, "YYYY-MM-DD HH:MM:SS ".
    for (const std::string& line : sink_.Take()) {
      out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
    return out;
  }

  ScriptedHttp http_;
  FakeClock clock_;
  RecordingSink sink_;
  Logger logger_{sink_};
  int64_t now_ = kNow;
  Api3Client client_{kId, kKey, http_, kEndpoint, logger_, clock_, [this] { return now_; }};
};

TEST_F(Api3ClientTest, ListsOneHostOfOneTypeSigned) {
  http_.Respond(kUrl, ListReply(Rec(31, "home", "AAAA", "2001:db8::1"), 1));
  const ListingResult listed = client_.List("example.com", "home", RecordType::kAAAA);
  ASSERT_TRUE(listed) << listed.error().text;
  const Record* r = (*listed)->Find("home", "AAAA");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Id, "31");
  EXPECT_EQ(r->Ttl, "120");
  EXPECT_EQ(r->Line, "默认");
  EXPECT_EQ(r->Value, "2001:db8::1");

  const auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.url, kUrl);
  EXPECT_EQ(q.body, R"({"Domain":"example.com","Subdomain":"home","RecordType":"AAAA"})");
  EXPECT_EQ(q.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(q.Header("Host"), "dnspod.tencentcloudapi.com");
  EXPECT_EQ(q.Header("X-TC-Action"), "DescribeRecordList");
  EXPECT_EQ(q.Header("X-TC-Version"), "2021-03-23");
  EXPECT_EQ(q.Header("X-TC-Timestamp"), std::to_string(kNow));
  // The signature is the signer's over exactly what went out.
  const Tc3Signer signer(kId, kKey);
  const auto want = signer.Sign(Tc3Request{"dnspod.tencentcloudapi.com", "dnspod",
                                           "DescribeRecordList", "2021-03-23", q.body},
                                kNow);
  ASSERT_TRUE(want);
  EXPECT_EQ(q.Header("Authorization"), want->authorization);
  EXPECT_EQ(client_.ListingKey("example.com", "home", RecordType::kAAAA),
            std::string("example.com\0home\0AAAA", 21));
  EXPECT_NE(client_.ListingKey("example.com", "home", RecordType::kA),
            client_.ListingKey("example.com", "home", RecordType::kAAAA));
}

// The change keeps the listed line and TTL; it goes out only when the value
// differs.
TEST_F(Api3ClientTest, SetSendsModifyDynamicDnsWithLineAndTtl) {
  http_.Respond(kUrl, kModified);
  Record record;
  record.Id = "31";
  record.Line = "默认";
  record.Ttl = "120";
  record.Value = "2001:db8::1";
  EXPECT_TRUE(client_.Set("example.com", record, "home", "2001:db8::1", RecordType::kAAAA));
  EXPECT_TRUE(http_.Requests().empty());
  ASSERT_TRUE(client_.Set("example.com", record, "home", "2001:db8::7", RecordType::kAAAA));
  record.Ttl.clear();
  ASSERT_TRUE(client_.Set("example.com", record, "www", "192.0.2.1", RecordType::kA));
  const auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-TC-Action"), "ModifyDynamicDNS");
  EXPECT_EQ(requests[0].body,
            R"({"Domain":"example.com","SubDomain":"home","RecordId":31,)"
            R"("RecordLine":"默认","Value":"2001:db8::7","Ttl":120})");
  EXPECT_EQ(requests[1].body,
            R"({"Domain":"example.com","SubDomain":"www","RecordId":31,)"
            R"("RecordLine":"默认","Value":"192.0.2.1"})");
}

// Texts go out as JSON strings, escaped; a text that is not UTF-8 fails the
// request before anything is sent.
TEST_F(Api3ClientTest, BodiesEscapeTheirTextsAndRefuseWhatIsNotUtf8) {
  http_.Respond(kUrl, ListReply("", 0));
  ASSERT_TRUE(client_.List("example.com", "a\"b\\c\t", RecordType::kA));
  ASSERT_EQ(http_.Requests().size(), 1u);
  EXPECT_EQ(http_.Requests()[0].body,
            R"({"Domain":"example.com","Subdomain":"a\"b\\c\t","RecordType":"A"})");

  http_.TakeRequests();
  const ListingResult listed = client_.List("example.com", "home\xff", RecordType::kA);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "a name that is not UTF-8");
  Record record;
  record.Id = "31";
  record.Line = "\xc0\x80";  // an overlong NUL
  record.Value = "192.0.2.1";
  const ProviderStatus set = client_.Set("example.com", record, "home", "192.0.2.7", RecordType::kA);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "a name that is not UTF-8");
  EXPECT_TRUE(http_.Requests().empty());
}

TEST_F(Api3ClientTest, PagesFollowTheTotal) {
  http_.Script(kUrl, {ListReply(Rec(1, "h", "A", "1.1.1.1") + "," + Rec(2, "h", "A", "2.2.2.2"), 3),
                      ListReply(Rec(3, "h", "A", "3.3.3.3"), 3)});
  const ListingResult listed = client_.List("example.com", "h", RecordType::kA);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ((*listed)->records().size(), 3u);
  const auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body,
            R"({"Domain":"example.com","Subdomain":"h","RecordType":"A","Offset":2,"Limit":3000})");
}

// What each reply means: a listing, a refusal that holds the client (one
// hold, its code in the hold), a failure, or no reply.
TEST_F(Api3ClientTest, RepliesJudged) {
  struct Case {
    ScriptedHttp::Reply reply;
    FailureKind kind;  // kOnHold stands for success here
    bool hold;         // a hold began
    size_t records;    // of a success
  };
  const Case cases[] = {
      {ListReply(Rec(1, "h", "A", "1.1.1.1"), 1), FailureKind::kOnHold, false, 1},
      {Error("ResourceNotFound.NoDataOfRecord"), FailureKind::kOnHold, false, 0},
      {Error("AuthFailure.SecretIdNotFound"), FailureKind::kRefused, true, 0},
      {Error("AuthFailure.SignatureFailure"), FailureKind::kRefused, true, 0},
      {Error("AuthFailure"), FailureKind::kRefused, true, 0},
      {Error("UnauthorizedOperation.NotAuthorized"), FailureKind::kRefused, true, 0},
      {Error("RequestLimitExceeded"), FailureKind::kRefused, true, 0},
      {Error("InvalidParameter.DomainInvalid"), FailureKind::kAnswered, false, 0},
      {Error("ResourceNotFound.NoDataOfDomain"), FailureKind::kAnswered, false, 0},
      {Error("AuthFailureX"), FailureKind::kAnswered, false, 0},
      {"<html>502</html>", FailureKind::kAnswered, false, 0},
      {R"({"Response":{"RecordList":[{"RecordId":"1"}]}})", FailureKind::kAnswered, false, 0},
      {Fail("Connection refused"), FailureKind::kUnreachable, false, 0},
      {std::unexpected(TimedOut("Operation timed out after 10000 milliseconds")),
       FailureKind::kTimedOut, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? *c.reply : c.reply.error().text);
    ScriptedHttp http;
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
    http.Script(kUrl, {c.reply});
    const ListingResult listed = client.List("example.com", "h", RecordType::kA);
    EXPECT_EQ(http.Requests().size(), 1u);
    if (c.kind == FailureKind::kOnHold) {
      ASSERT_TRUE(listed) << listed.error().text;
      EXPECT_EQ((*listed)->records().size(), c.records);
      continue;
    }
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, c.kind);
    EXPECT_EQ(listed.error().hold.has_value(), c.hold);
    EXPECT_EQ(client.OnHold(), c.hold);
    if (c.hold) {
      // Nothing more goes out while the hold lasts.
      const ListingResult again = client.List("example.com", "h", RecordType::kA);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, FailureKind::kOnHold);
      EXPECT_EQ(http.Requests().size(), 1u);
    }
  }
}

// Only a reply that confirms the request is a success: a RequestId, no
// Error, and for a change the record asked for. Anything else without an
// error code fails the call as an undecodable reply does, the change and
// every page of the listing alike.
TEST_F(Api3ClientTest, OnlyConfirmedRepliesSucceed) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  };
  const Case changes[] = {
      {"RequestId and the record", kModified, true},
      {"RequestId, no RecordId", R"({"Response":{"RequestId":"r"}})", true},
      {"no body", "", false},
      {"not JSON", "<html>200 OK</html>", false},
      {"JSON null", "null", false},
      {"an empty object", "{}", false},
      {"no Response", R"({"RecordId":31,"RequestId":"r"})", false},
      {"an empty Response", R"({"Response":{}})", false},
      {"a null Response", R"({"Response":null})", false},
      {"no RequestId", R"({"Response":{"RecordId":31}})", false},
      {"an empty RequestId", R"({"Response":{"RecordId":31,"RequestId":""}})", false},
      {"a null RequestId", R"({"Response":{"RecordId":31,"RequestId":null}})", false},
      {"another record", R"({"Response":{"RecordId":32,"RequestId":"r"}})", false},
      {"an Error without a Code",
       R"({"Response":{"RecordId":31,"RequestId":"r","Error":{"Message":"busy"}}})", false},
  };
  Record record;
  record.Id = "31";
  record.Line = "默认";
  record.Value = "2001:db8::1";
  for (const Case& c : changes) {
    SCOPED_TRACE(std::string("change: ") + c.name);
    ScriptedHttp http;
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
    http.Script(kUrl, {c.reply});
    const ProviderStatus set =
        client.Set("example.com", record, "home", "2001:db8::7", RecordType::kAAAA);
    EXPECT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(set.has_value(), c.ok);
    if (!set) {
      EXPECT_EQ(set.error().kind, FailureKind::kAnswered);
      EXPECT_FALSE(set.error().hold.has_value());
      EXPECT_FALSE(client.OnHold());
    }
  }

  const std::string records = Rec(1, "h", "A", "1.1.1.1");
  const std::string counts = R"("RecordCountInfo":{"TotalCount":2,"ListCount":1})";
  const std::string page = R"("RecordList":[)" + Rec(2, "h", "A", "2.2.2.2") + "]";
  const Case listings[] = {
      {"RequestId on every page", ListReply(records, 2), true},
      {"an empty object", "{}", false},
      {"an empty Response", R"({"Response":{}})", false},
      {"no RequestId", R"({"Response":{)" + counts + "," + page + "}}", false},
      {"an empty RequestId",
       R"({"Response":{"RequestId":"",)" + counts + "," + page + "}}", false},
      {"an Error without a Code",
       R"({"Response":{"RequestId":"r","Error":{"Message":"busy"},)" + counts + "," + page +
           "}}",
       false},
  };
  for (const Case& c : listings) {
    for (const bool later_page : {false, true}) {
      SCOPED_TRACE(std::string("listing: ") + c.name + (later_page ? ", second page" : ""));
      ScriptedHttp http;
      Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
      std::vector<ScriptedHttp::Reply> replies = {c.reply};
      if (later_page) replies = {ListReply(records, 2), c.reply};
      if (c.ok) replies = {ListReply(records, 2), ListReply(Rec(2, "h", "A", "2.2.2.2"), 2)};
      http.Script(kUrl, replies);
      const ListingResult listed = client.List("example.com", "h", RecordType::kA);
      EXPECT_EQ(listed.has_value(), c.ok);
      if (listed) {
        EXPECT_EQ((*listed)->records().size(), 2u);
      } else {
        EXPECT_EQ(listed.error().kind, FailureKind::kAnswered);
        EXPECT_EQ(http.Requests().size(), later_page ? 2u : 1u);
      }
    }
  }
}

// A reply that confirms nothing proves nothing to the gate either: after a
// hold, only a confirmed success starts the holds afresh at 5 minutes; an
// unconfirmed one leaves the next hold twice as long.
TEST_F(Api3ClientTest, UnconfirmedRepliesDoNotEndTheDoubling) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "unconfirmed");
    ScriptedHttp http;
    FakeClock clock;
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock, [] { return kNow; });
    const std::string refused = Error("AuthFailure.SignatureFailure");
    http.Script(kUrl, {refused, confirmed ? ListReply(Rec(1, "h", "A", "1.1.1.1"), 1)
                                          : std::string(R"({"Response":{}})"),
                       refused});
    ListingResult listed = client.List("example.com", "h", RecordType::kA);
    ASSERT_FALSE(listed);
    ASSERT_TRUE(listed.error().hold.has_value());
    EXPECT_EQ(listed.error().hold->length, std::chrono::minutes(5));
    clock.Advance(std::chrono::minutes(5));
    EXPECT_EQ(client.List("example.com", "h", RecordType::kA).has_value(), confirmed);
    listed = client.List("example.com", "h", RecordType::kA);
    ASSERT_FALSE(listed);
    ASSERT_TRUE(listed.error().hold.has_value());
    EXPECT_EQ(listed.error().hold->length, std::chrono::minutes(confirmed ? 5 : 10));
  }
}

// A time stamp refused for a clock an hour behind: signed again at once
// with the provider's time from the reply's Date, one line, and every later
// request on the provider's time.
TEST_F(Api3ClientTest, ExpiredSignatureSignedAgainOnTheProvidersClock) {
  const int64_t provider = kNow + 3600;
  http_.SetDate([&] { return FormatHttpDate(provider); });
  http_.Script(kUrl, {Error("AuthFailure.SignatureExpire"), ListReply(Rec(1, "h", "A", "1.1.1.1"), 1)});
  const ListingResult listed = client_.List("example.com", "h", RecordType::kA);
  ASSERT_TRUE(listed) << listed.error().text;
  auto requests = http_.TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-TC-Timestamp"), std::to_string(kNow));
  EXPECT_EQ(requests[1].Header("X-TC-Timestamp"), std::to_string(provider));
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(client_.ClockOffset(), 3600);
  EXPECT_EQ(Lines(), std::vector<std::string>{"本地时钟比DNSPod慢3600秒，此后按DNSPod的时间签名请求\n"});
  now_ += 30;
  ASSERT_TRUE(client_.List("example.com", "h", RecordType::kA));
  requests = http_.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-TC-Timestamp"), std::to_string(provider + 30));
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  EXPECT_EQ(ClockOffsetLine(-90), "本地时钟比DNSPod快90秒，此后按DNSPod的时间签名请求\n");
}

// A second refused time stamp after the offset was learned: when its Date
// gives the kept offset, give or take kOffsetSlack, no second line, and the
// request is signed again with the kept offset; when the clocks have really
// moved apart since, a new line and the new offset.
TEST_F(Api3ClientTest, OneLinePerChangeOfTheOffset) {
  struct Case {
    int64_t drift;   // the second Date, less the first
    int64_t offset;  // kept after the second refusal
  };
  const Case cases[] = {
      {0, 3600}, {1, 3600}, {-1, 3600}, {kOffsetSlack, 3600}, {-kOffsetSlack, 3600},
      {kOffsetSlack + 1, 3606}, {-7200, -3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("second Date " + std::to_string(c.drift) + " s from the first");
    ScriptedHttp http;
    int64_t date = kNow + 3600;
    http.SetDate([&date] { return FormatHttpDate(date); });
    const std::string expired = Error("AuthFailure.SignatureExpire");
    const std::string listing = ListReply(Rec(1, "h", "A", "1.1.1.1"), 1);
    http.Script(kUrl, {expired, listing, expired, listing});
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
    ASSERT_TRUE(client.List("example.com", "h", RecordType::kA));
    EXPECT_EQ(Lines(), std::vector<std::string>{ClockOffsetLine(3600)});
    date += c.drift;
    const ListingResult listed = client.List("example.com", "h", RecordType::kA);
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(client.ClockOffset(), c.offset);
    EXPECT_EQ(Lines(), c.offset == 3600 ? std::vector<std::string>{}
                                        : std::vector<std::string>{ClockOffsetLine(c.offset)});
    std::vector<std::string> stamps;
    for (const auto& r : http.Requests()) stamps.push_back(r.Header("X-TC-Timestamp"));
    EXPECT_EQ(stamps, (std::vector<std::string>{std::to_string(kNow), std::to_string(kNow + 3600),
                                                std::to_string(kNow + 3600),
                                                std::to_string(kNow + c.offset)}));
  }
}

// Two requests in flight at once, both signed on a clock that has just
// fallen an hour behind and both refused, their Dates a minute apart: the
// first refusal read sets the offset and writes the line; the other, of a
// request signed before that, writes nothing and signs again with the kept
// offset, not with one of its own.
TEST_F(Api3ClientTest, RefusalsInFlightTogetherWriteOneLine) {
  // The provider: a time stamp within five minutes of kNow passes; one
  // further off is held until a second such is in flight, then refused.
  std::mutex mu;
  std::condition_variable cv;
  int stale = 0;
  bool overlapped = true;
  http_.Handle(kUrl, [&](const ScriptedHttp::Request& r) -> ScriptedHttp::Reply {
    if (std::llabs(std::stoll(r.Header("X-TC-Timestamp")) - kNow) <= 300) {
      return ListReply(Rec(1, "h", "A", "1.1.1.1"), 1);
    }
    std::unique_lock lock(mu);
    ++stale;
    cv.notify_all();
    // A real limit only so that a client sending one at a time fails
    // the test instead of hanging it.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return stale >= 2; })) {
      overlapped = false;
    }
    return Error("AuthFailure.SignatureExpire");
  });
  // A first reply with success, so that two may be in flight.
  ASSERT_TRUE(client_.List("example.com", "h", RecordType::kA));
  http_.TakeRequests();

  now_ = kNow - 3600;
  std::atomic<int> dates = 0;
  http_.SetDate([&dates] { return FormatHttpDate(kNow + 60 * dates++); });
  ListingResult listed[2];
  std::thread other([&] { listed[1] = client_.List("example.com", "nas", RecordType::kA); });
  listed[0] = client_.List("example.com", "home", RecordType::kA);
  other.join();
  EXPECT_TRUE(overlapped);
  for (const ListingResult& l : listed) ASSERT_TRUE(l) << l.error().text;

  const int64_t offset = client_.ClockOffset();
  EXPECT_TRUE(offset == 3600 || offset == 3660) << offset;
  EXPECT_EQ(Lines(), std::vector<std::string>{ClockOffsetLine(offset)});
  std::vector<std::string> stamps;
  for (const auto& r : http_.Requests()) stamps.push_back(r.Header("X-TC-Timestamp"));
  std::sort(stamps.begin(), stamps.end());
  const std::string local = std::to_string(kNow - 3600);
  const std::string kept = std::to_string(kNow - 3600 + offset);
  EXPECT_EQ(stamps, (std::vector<std::string>{local, local, kept, kept}));
}

// A refusal that persists, or one without a Date to go by, is a refusal:
// two requests at most, then the hold, never a loop.
TEST_F(Api3ClientTest, PersistingOrUndatedExpiryHolds) {
  for (const bool dated : {true, false}) {
    SCOPED_TRACE(dated ? "dated" : "no Date");
    ScriptedHttp http;
    if (dated) http.SetDate([] { return FormatHttpDate(kNow + 3600); });
    http.Respond(kUrl, Error("AuthFailure.SignatureExpire"));
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
    const ListingResult listed = client.List("example.com", "h", RecordType::kA);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, FailureKind::kRefused);
    ASSERT_TRUE(listed.error().hold.has_value());
    EXPECT_EQ(listed.error().hold->code, "AuthFailure.SignatureExpire");
    EXPECT_EQ(http.Requests().size(), dated ? 2u : 1u);
    EXPECT_FALSE(client.List("example.com", "h", RecordType::kA));
    EXPECT_EQ(http.Requests().size(), dated ? 2u : 1u);
  }
}

// The secret key is in no request, header or body.
TEST_F(Api3ClientTest, TheKeyNeverLeaves) {
  http_.Script(kUrl, {Error("AuthFailure.SignatureFailure", kKey)});
  const ListingResult listed = client_.List("example.com", "h", RecordType::kA);
  ASSERT_FALSE(listed);
  for (const auto& r : http_.Requests()) {
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
    for (const auto& h : r.headers) EXPECT_EQ(h.value.find(kKey), std::string::npos) << h.name;
  }
}

// CreateRecord: signed as every action, the TTL left to the zone; a success
// only when the reply confirms it and names the record made.
TEST_F(Api3ClientTest, CreateSendsCreateRecordAndReadsTheNewId) {
  struct Case {
    const char* what;
    std::string reply;
    std::string id;  // "": a failure of `kind`
    FailureKind kind = FailureKind::kAnswered;
  };
  const Case cases[] = {
      {"the record made", R"({"Response":{"RecordId":162,"RequestId":"r"}})", "162"},
      {"no RecordId", R"({"Response":{"RequestId":"r"}})", ""},
      {"no RequestId", R"({"Response":{"RecordId":162}})", ""},
      {"an empty object", "{}", ""},
      {"the record exists", Error("InvalidParameter.DomainRecordExist"), ""},
      {"too many records of the name", Error("LimitExceeded.SubdomainRollLimit"), ""},
      {"a line the plan lacks", Error("InvalidParameter.RecordLineInvalid"), ""},
      {"nothing found (not a listing)", Error("ResourceNotFound.NoDataOfRecord"), ""},
      {"an unauthorized key", Error("UnauthorizedOperation"), "", FailureKind::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttp http;
    Api3Client client(kId, kKey, http, kEndpoint, logger_, clock_, [] { return kNow; });
    http.Respond(kUrl, c.reply);
    const CreateResult got = client.Create("example.com", "home", RecordType::kA, "电信",
                                           "192.0.2.7");
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("X-TC-Action"), "CreateRecord");
    EXPECT_EQ(requests[0].body,
              R"({"Domain":"example.com","SubDomain":"home","RecordType":"A",)"
              R"("RecordLine":"电信","Value":"192.0.2.7"})");
    const Tc3Signer signer(kId, kKey);
    const auto want = signer.Sign(Tc3Request{"dnspod.tencentcloudapi.com", "dnspod",
                                             "CreateRecord", "2021-03-23", requests[0].body},
                                  kNow);
    ASSERT_TRUE(want);
    EXPECT_EQ(requests[0].Header("Authorization"), want->authorization);
    if (!c.id.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(client.OnHold(), c.kind == FailureKind::kRefused);
  }
}

}  // namespace
}  // namespace vexal
