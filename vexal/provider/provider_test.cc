// Listings and the pass's use of them, on the legacy client over a
// scripted transport.
#include "vexal/provider/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/doubles.h"
#include "vexal/provider/legacy.h"

namespace vexal {
namespace {

using testing_support::ScriptedHttp;

constexpr char kApi[] = "https://dnsapi.cn";
constexpr char kListUrl[] = "https://dnsapi.cn/Record.List";
constexpr char kDdnsUrl[] = "https://dnsapi.cn/Record.Ddns";
constexpr char kModifyUrl[] = "https://dnsapi.cn/Record.Modify";
constexpr char kOk[] = R"({"status":{"code":"1","message":"ok"}})";

Record MakeRecord(std::string id, std::string name, std::string type) {
  Record r;
  r.Id = std::move(id);
  r.Name = std::move(name);
  r.Type = std::move(type);
  return r;
}

TEST(ListingTest, FindTakesTheFirstOfNameAndTypeByteForByte) {
  const Listing listing({MakeRecord("1", "www", "A"), MakeRecord("2", "www", "AAAA"),
                         MakeRecord("3", "www", "A"), MakeRecord("4", "WWW", "A"),
                         MakeRecord("5", "", "A"), MakeRecord("6", "www", "a")});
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
    const Record* found = listing.Find(c.name, c.type);
    if (c.id == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Id, c.id);
    }
  }
  EXPECT_EQ(Listing({}).Find("www", "A"), nullptr);
}

TEST(DecimalNumberTest, DigitsThatFit) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"600", 600},
      {"007", 7},
      {"9999999999999999999", 9999999999999999999u},  // 19 digits
      {"18446744073709551615", std::nullopt},         // 20 digits
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"2x", std::nullopt},
      {"1.5", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecimalNumber(c.text), c.want);
  }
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
  const BringResult first = pass_.Bring("a.com", "www", "2.2.2.2", RecordType::kA);
  const BringResult second = pass_.Bring("a.com", "mail", "2.2.2.2", RecordType::kA);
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
    const BringResult s = pass_.Bring("a.com", host, "2.2.2.2", RecordType::kA);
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
  // Each says what the record held before and whether it changed.
  const std::vector<std::pair<const char*, Brought>> steps = {
      {"2.2.2.2", {"1.1.1.1", true, ""}},
      {"1.1.1.1", {"2.2.2.2", true, ""}},
      {"1.1.1.1", {"1.1.1.1", false, ""}},
  };
  for (const auto& [value, want] : steps) {
    const BringResult got = pass_.Bring("a.com", "www", value, RecordType::kA);
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(got->previous, want.previous) << value;
    EXPECT_EQ(got->changed, want.changed) << value;
  }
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
    const BringResult s = pass_.Bring("a.com", name, "2.2.2.2", type);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text, "record not found") << name;
    EXPECT_EQ(s.error().kind, FailureKind::kAnswered) << name;
  }
  EXPECT_EQ(Sent(kListUrl), 1u);
  EXPECT_EQ(Sent(kDdnsUrl), 0u);
}

Record OnLine(std::string id, std::string name, std::string type, std::string line) {
  Record r = MakeRecord(std::move(id), std::move(name), std::move(type));
  r.Line = std::move(line);
  return r;
}

// The host's record by its line or its id: only records of its name and
// type are taken, the line and the id compared byte for byte.
TEST(ListingTest, SelectByLineAndId) {
  const Listing listing({OnLine("1", "home", "AAAA", "默认"), OnLine("2", "home", "A", "境外"),
                         OnLine("3", "home", "A", "默认"), OnLine("4", "home", "A", "电信"),
                         OnLine("5", "home", "A", "默认"), OnLine("6", "nas", "A", "电信"),
                         OnLine("7", "home", "AAAA", "电信")});
  struct Case {
    const char* what;
    const char* type;
    const char* line;
    const char* id;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"no line: the first of name and type", "A", "", "", "2"},
      {"the first on its line", "A", "默认", "", "3"},
      {"a line further down", "A", "电信", "", "4"},
      {"AAAA on a line, past the A records of the name", "AAAA", "电信", "", "7"},
      {"no record of the name on that line", "A", "联通", "", nullptr},
      {"a line of another name's record only", "AAAA", "境外", "", nullptr},
      {"a line differing by a blank", "A", "默认 ", "", nullptr},
      {"the record of the id", "A", "", "5", "5"},
      {"the id of a record of another type", "A", "", "1", nullptr},
      {"the id of the other type's record, for that type", "AAAA", "", "1", "1"},
      {"the id of a record of another name", "A", "", "6", nullptr},
      {"an id that is nowhere", "A", "", "99", nullptr},
      {"an id with a leading zero is another text", "A", "", "05", nullptr},
      {"id and line both match", "A", "默认", "5", "5"},
      {"an id on another line than asked", "A", "电信", "5", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Record* got = listing.Select("home", c.type, c.line, c.id);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << got->Id;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Id, c.want);
    }
  }
  EXPECT_EQ(listing.Select("ghost", "A", "默认", ""), nullptr);
  EXPECT_EQ(Listing({}).Select("home", "A", "", "1"), nullptr);
}

using testing_support::ScriptedProvider;
using Calls = std::vector<std::string>;

RecordChoice Choice(std::string line, std::string id, bool create, std::string kept = "") {
  return RecordChoice{std::move(line), std::move(id), create, std::move(kept)};
}

// A missing record made once in a pass: a second host on the same name,
// type and line takes it, one on another line gets its own.
TEST(PassListingsCreateTest, OneCreatePerRecordInAPass) {
  ScriptedProvider provider;
  provider.AddRecord("a.com", "other", "A", "1.1.1.1");  // id 1
  PassListings pass(provider);
  const BringResult first = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                       Choice("", "", true));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->created_id, "2");
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->previous, "");
  // The same record: nothing sent; another value: set by its id.
  const BringResult second = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                        Choice("默认", "", true));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->created_id, "2");
  EXPECT_FALSE(second->changed);
  const BringResult third = pass.Bring("a.com", "home", "3.3.3.3", RecordType::kA,
                                       Choice("", "", true));
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->previous, "2.2.2.2");
  // Another line, another type: records of their own.
  ASSERT_TRUE(pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA, Choice("电信", "", true)));
  ASSERT_TRUE(pass.Bring("a.com", "home", "2001:db8::1", RecordType::kAAAA,
                         Choice("", "", true)));
  EXPECT_EQ(provider.Calls(),
            (Calls{"list a.com home A", "create a.com home A 默认 2.2.2.2",
                   "set a.com 2 3.3.3.3", "create a.com home A 电信 2.2.2.2",
                   "create a.com home AAAA 默认 2001:db8::1"}));
}

// Without create, or for a host that names its record's id, a missing
// record stays missing.
TEST(PassListingsCreateTest, MissingRecordsThatAreNotMade) {
  ScriptedProvider provider;
  provider.AddRecord("a.com", "home", "A", "1.1.1.1", "境外");  // id 1
  PassListings pass(provider);
  for (const RecordChoice& choice :
       {Choice("电信", "", false), Choice("", "9", true), Choice("电信", "9", true)}) {
    SCOPED_TRACE(choice.line + "/" + choice.record_id);
    const BringResult got = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA, choice);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "record not found");
    EXPECT_EQ(got.error().kind, FailureKind::kAnswered);
  }
  // With create but no line, the record on 境外 is the host's.
  ASSERT_TRUE(pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA, Choice("", "", true)));
  EXPECT_EQ(provider.Calls(), (Calls{"list a.com home A", "set a.com 1 2.2.2.2"}));
}

// A kept id that the listing does not show yet is set by its id, on the
// host's line, its value unknown (so always sent); once listed, it is the
// host's record, whichever record comes first.
TEST(PassListingsCreateTest, AKeptIdThatIsNotListedYetIsSetAllTheSame) {
  ScriptedProvider provider;
  provider.AddRecord("a.com", "home", "A", "1.1.1.1", "电信");  // id 1
  const std::string kept = provider.AddRecord("a.com", "home", "A", "2.2.2.2", "电信");  // id 2
  {
    PassListings pass(provider);
    // Listed: the kept one, not the first on the line; it holds the value.
    const BringResult got = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                       Choice("电信", "", true, kept));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(got->changed);
    EXPECT_EQ(got->created_id, "");
  }
  provider.LagListings(1);
  const CreateResult made = provider.Create("a.com", "home", RecordType::kA, "电信", "3.3.3.3");
  ASSERT_TRUE(made);
  {
    PassListings pass(provider);
    // Not listed (a lagging listing): set by its id, though the value
    // listed nowhere; nothing is created.
    const BringResult got = pass.Bring("a.com", "home", "3.3.3.3", RecordType::kA,
                                       Choice("电信", "", true, *made));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->previous, "");
    EXPECT_TRUE(got->changed);
  }
  EXPECT_EQ(provider.Calls(),
            (Calls{"list a.com home A", "create a.com home A 电信 3.3.3.3", "list a.com home A",
                   "set a.com 3 3.3.3.3"}));
}

// A refused create fails the host with the provider's failure, and the
// pass does not try again for a second host.
TEST(PassListingsCreateTest, ARefusedCreateFailsTheHost) {
  ScriptedProvider provider;
  provider.FailNextCreate(FailureKind::kAnswered, "create record error");
  PassListings pass(provider);
  const BringResult got = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                     Choice("", "", true));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::kAnswered);
  EXPECT_EQ(got.error().text, "create record error");
  const BringResult again = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                       Choice("默认", "", true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "create record error");
  EXPECT_TRUE(provider.Records("a.com").empty());
  EXPECT_EQ(provider.Calls(), (Calls{"list a.com home A", "create a.com home A 默认 2.2.2.2"}));
}

// A create that begins a hold tells it to the first host alone.
TEST(PassListingsCreateTest, AHoldBegunByACreateIsToldOnce) {
  ScriptedProvider provider;
  provider.FailNextCreate(FailureKind::kRefused, "-7", std::chrono::minutes(5));
  PassListings pass(provider);
  const BringResult first = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                       Choice("", "", true));
  const BringResult second = pass.Bring("a.com", "home", "2.2.2.2", RecordType::kA,
                                        Choice("", "", true));
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().kind, FailureKind::kRefused);
  EXPECT_TRUE(first.error().hold.has_value());
  EXPECT_EQ(second.error().kind, FailureKind::kRefused);
  EXPECT_FALSE(second.error().hold.has_value());
}

}  // namespace
}  // namespace vexal
