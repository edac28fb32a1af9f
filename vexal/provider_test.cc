// Listings and the pass's use of them, on the legacy client over a
// scripted transport.
#include "vexal/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/doubles.h"
#include "vexal/dnspod.h"

namespace vexal {
namespace {

using testing_support::ScriptedHttp;

constexpr char kApi[] = "https://dnsapi.cn";
constexpr char kListUrl[] = "https://dnsapi.cn/Record.List";
constexpr char kDdnsUrl[] = "https://dnsapi.cn/Record.Ddns";
constexpr char kModifyUrl[] = "https://dnsapi.cn/Record.Modify";
constexpr char kOk[] = R"({"status":{"code":"1","message":"ok"}})";

RecordInfo Record(std::string id, std::string name, std::string type) {
  RecordInfo r;
  r.Id = std::move(id);
  r.Name = std::move(name);
  r.Type = std::move(type);
  return r;
}

TEST(ListingTest, FindTakesTheFirstOfNameAndTypeByteForByte) {
  const Listing listing({Record("1", "www", "A"), Record("2", "www", "AAAA"),
                         Record("3", "www", "A"), Record("4", "WWW", "A"),
                         Record("5", "", "A"), Record("6", "www", "a")});
  struct Case {
    const char* name;
    const char* type;
    const char* id;  // nullptr: none
  };
  const Case cases[] = {
      {"www", "A", "1"},  {"www", "AAAA", "2"}, {"WWW", "A", "4"},  {"www", "a", "6"},
      {"", "A", "5"},     {"ww", "A", nullptr}, {"www ", "A", nullptr},
      {"www", "CNAME", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    const RecordInfo* found = listing.Find(c.name, c.type);
    if (c.id == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Id, c.id);
    }
  }
  EXPECT_EQ(Listing({}).Find("www", "A"), nullptr);
}

std::string ListReply(const std::string& records) {
  return R"({"status":{"code":"1","message":"ok"},"records":[)" + records + "]}";
}

std::string Rec(const std::string& id, const std::string& name, const std::string& type,
                const std::string& value) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":")" + type +
         R"(","line":"默认","ttl":"600","value":")" + value + R"("})";
}

class PassListingsTest : public ::testing::Test {
 protected:
  size_t Sent(const char* url) const { return http_.RequestsTo(url).size(); }

  ScriptedHttp http_;
  DNSPod client_{"1,abc", http_, kApi};
  PassListings pass_{client_};
};

// The hosts of one zone share its one listing, A and AAAA alike; each zone
// is listed when its first host comes.
TEST_F(PassListingsTest, OneListingPerZone) {
  http_.Handle(kListUrl, [](const ScriptedHttp::Request& r) -> ScriptedHttp::Reply {
    const std::string zone = r.Field("domain");
    return ListReply(Rec("1", "www", "A", "1.1.1.1") + "," + Rec("2", "nas", "AAAA", "::1") +
                     "," + Rec("3", zone == "b.com" ? "x" : "y", "A", "1.1.1.1"));
  });
  http_.Respond(kDdnsUrl, kOk);
  http_.Respond(kModifyUrl, kOk);
  EXPECT_TRUE(pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA));
  EXPECT_TRUE(pass_.Bring("b.com", "x", "2.2.2.2", RecordType::kA));
  EXPECT_TRUE(pass_.Bring("a.com", "y", "1.1.1.1", RecordType::kA));  // holds it already
  EXPECT_TRUE(pass_.Bring("a.com", "nas", "2001:db8::1", RecordType::kAAAA));
  std::vector<std::string> zones;
  for (const auto& r : http_.RequestsTo(kListUrl)) zones.push_back(r.Field("domain"));
  EXPECT_EQ(zones, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(Sent(kDdnsUrl), 2u);
  EXPECT_EQ(Sent(kModifyUrl), 1u);
}

// A failed listing fails every host it serves without another request; a
// hold it began is told to the first of them only.
TEST_F(PassListingsTest, AFailedListingIsSharedAndItsHoldToldOnce) {
  http_.Respond(kListUrl, R"({"status":{"code":"-1","message":"Login fail"}})");
  const DnspodStatus first = pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA);
  const DnspodStatus second = pass_.Bring("a.com", "mail", "2.2.2.2", RecordType::kA);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().kind, FailureKind::kRefused);
  EXPECT_TRUE(first.error().hold.has_value());
  EXPECT_EQ(second.error().kind, FailureKind::kRefused);
  EXPECT_EQ(second.error().text, "Login fail");
  EXPECT_FALSE(second.error().hold.has_value());
  EXPECT_EQ(Sent(kListUrl), 1u);
}

TEST_F(PassListingsTest, UnreachableListingIsNotAskedAgainInThePass) {
  http_.Script(kListUrl, {Fail("Connection refused"), ListReply(Rec("1", "www", "A", "1.1.1.1"))});
  for (const char* host : {"www", "mail", "www"}) {
    const DnspodStatus s = pass_.Bring("a.com", host, "2.2.2.2", RecordType::kA);
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(s.error().kind, FailureKind::kUnreachable) << host;
  }
  EXPECT_EQ(Sent(kListUrl), 1u);
  // The next pass asks again.
  PassListings next(client_);
  http_.Respond(kDdnsUrl, kOk);
  EXPECT_TRUE(next.Bring("a.com", "www", "2.2.2.2", RecordType::kA));
  EXPECT_EQ(Sent(kListUrl), 2u);
}

// Two hosts on one record (the same name and type in one zone): the second
// finds it set by the first and sends nothing; another value is sent.
TEST_F(PassListingsTest, ARecordSetInThePassIsNotSetAgain) {
  http_.Respond(kListUrl, ListReply(Rec("1", "www", "A", "1.1.1.1")));
  http_.Respond(kDdnsUrl, kOk);
  EXPECT_TRUE(pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA));
  EXPECT_TRUE(pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA));
  EXPECT_EQ(Sent(kDdnsUrl), 1u);
  EXPECT_TRUE(pass_.Bring("a.com", "www", "3.3.3.3", RecordType::kA));
  EXPECT_EQ(Sent(kDdnsUrl), 2u);
  EXPECT_EQ(Sent(kListUrl), 1u);
}

// A record this pass set holds that value, not the listed one: bringing it
// back to the listed value is sent, and a value it holds again is not.
TEST_F(PassListingsTest, ARecordSetInThePassHoldsWhatWasSet) {
  http_.Respond(kListUrl, ListReply(Rec("1", "www", "A", "1.1.1.1")));
  http_.Respond(kDdnsUrl, kOk);
  EXPECT_TRUE(pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA));
  EXPECT_TRUE(pass_.Bring("a.com", "www", "1.1.1.1", RecordType::kA));
  EXPECT_TRUE(pass_.Bring("a.com", "www", "1.1.1.1", RecordType::kA));
  std::vector<std::string> values;
  for (const auto& r : http_.RequestsTo(kDdnsUrl)) values.push_back(r.Field("value"));
  EXPECT_EQ(values, (std::vector<std::string>{"2.2.2.2", "1.1.1.1"}));
  EXPECT_EQ(Sent(kListUrl), 1u);
}

TEST_F(PassListingsTest, RecordNotFound) {
  http_.Respond(kListUrl, ListReply(Rec("1", "www", "A", "1.1.1.1") + "," +
                                    Rec("", "noid", "A", "1.1.1.1")));
  for (const auto& [name, type] : std::vector<std::pair<const char*, RecordType>>{
           {"ghost", RecordType::kA}, {"www", RecordType::kAAAA}, {"noid", RecordType::kA}}) {
    const DnspodStatus s = pass_.Bring("a.com", name, "2.2.2.2", type);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text, "record not found") << name;
    EXPECT_EQ(s.error().kind, FailureKind::kAnswered) << name;
  }
  EXPECT_EQ(Sent(kListUrl), 1u);
  EXPECT_EQ(Sent(kDdnsUrl), 0u);
}

}  // namespace
}  // namespace vexal
