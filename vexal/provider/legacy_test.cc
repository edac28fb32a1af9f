// The DNSPod client over a scripted transport.
#include "vexal/provider/legacy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/doubles.h"

namespace vexal {
namespace {

// The base passed to each client whose requests are compared. The full URLs below are spelled out
// instead of joined from it, so a wrong join of base and action name shows up as a different
// request.
constexpr char kApi[] = "https://dnsapi.cn";
constexpr char kListUrl[] = "https://dnsapi.cn/Record.List";
constexpr char kDdnsUrl[] = "https://dnsapi.cn/Record.Ddns";
constexpr char kModifyUrl[] = "https://dnsapi.cn/Record.Modify";
constexpr char kForm[] = "application/x-www-form-urlencoded";
// Requests are compared as exact text, so this fixes both the order of the fields (by name) and
// the escaping: the comma of the token "1,abc" goes out as %2C.
constexpr char kListBody[] =
    "domain=example.com&format=json&login_token=1%2Cabc";

using testing_support::ScriptedHttp;
using Request = ScriptedHttp::Request;

// One record of a Record.List reply, as JSON; an empty id or ttl is left
// out.
std::string Rec(const std::string& id, const std::string& name,
                const std::string& type, const std::string& value,
                const std::string& line = "\\u9ed8\\u8ba4",
                const std::string& ttl = "600") {
  std::string out = "{";
  // Each optional member brings its own trailing comma. That stays valid JSON because "value"
  // always follows.
  if (!id.empty()) out += "\"id\":\"" + id + "\",";
  if (!ttl.empty()) out += "\"ttl\":\"" + ttl + "\",";
  return out + "\"value\":\"" + value +
         "\",\"enabled\":\"1\",\"status\":\"enable\",\"name\":\"" + name +
         "\",\"line\":\"" + line + "\",\"line_id\":\"0\",\"type\":\"" + type +
         "\",\"mx\":\"0\"}";
}

// Wraps the records in a successful reply; code "1", as text, is what the client takes for
// success. The text must end in the brace of the outer object, since PageReply inserts its info
// just before it.
std::string ListReply(const std::vector<std::string>& records) {
  std::string out =
      R"({"status":{"code":"1","message":"Action completed successful",)"
      R"("created_at":"2024-05-01 10:00:00"},"records":[)";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",";
    out += records[i];
  }
  return out + "]}";
}

// The tests answer updates of various records with this one reply, for Record.Ddns and
// Record.Modify alike. Its record id is 16894439 even where record 8 was updated, and those calls
// still succeed, so only the status decides.
constexpr char kDdnsOk[] =
    R"({"status":{"code":"1","message":"Action completed successful"},)"
    R"("record":{"id":16894439,"name":"www","value":"1.2.3.4"}})";

// Builds the expected body with the fields in name order. The arguments are not escaped here: pass
// "%40" for the host "@" and "telecom+line" for the line "telecom line".
std::string DdnsBody(const std::string& id, const std::string& line,
                     const std::string& sub, const std::string& value) {
  return std::string("domain=example.com&format=json&login_token=1%2Cabc") +
         "&record_id=" + id + "&record_line=" + line + "&sub_domain=" + sub +
         "&value=" + value;
}

// The Record.Modify body of an AAAA update; an empty ttl or weight is left
// out.
std::string ModifyBody(const std::string& id, const std::string& line,
                       const std::string& sub, const std::string& ttl,
                       const std::string& value, const std::string& status = "enable",
                       const std::string& weight = "") {
  // As in DdnsBody, the arguments must come already escaped. An empty ttl or weight drops the key
  // as well as the value, which is a different body from one with "&ttl=" and nothing after it.
  // Name order puts ttl between sub_domain and value, and weight last.
  return std::string("domain=example.com&format=json&login_token=1%2Cabc") +
         "&record_id=" + id + "&record_line=" + line + "&record_type=AAAA&status=" + status +
         "&sub_domain=" + sub + (ttl.empty() ? "" : "&ttl=" + ttl) + "&value=" + value +
         (weight.empty() ? "" : "&weight=" + weight);
}

class DNSPodTest : public ::testing::Test {
 protected:
  // Must stay declared before client_: members are built in the order of declaration, and the
  // client is given this transport in its constructor. Destruction runs the other way round, so
  // the client goes first.
  ScriptedHttp http_;
  DNSPod client_{"1,abc", http_, kApi};
};

TEST_F(DNSPodTest, GetRecordListPostsFormAndHandsOverTheList) {
  http_.Respond(kListUrl, ListReply({Rec("1", "www", "A", "1.2.3.4")}));
  const ListingResult listed = client_.GetRecordList("example.com");
  ASSERT_TRUE(listed.has_value());
  const std::vector<Request> want = {{"POST", kListUrl, kForm, kListBody}};
  // Compares method, URL, content type and body of each request at once, and through the length of
  // the list also that there was just one.
  EXPECT_EQ(http_.Requests(), want);
  const std::vector<Record>& records = (*listed)->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Id, "1");
  EXPECT_EQ(records[0].Value, "1.2.3.4");
  EXPECT_EQ(records[0].Line, "\xE9\xBB\x98\xE8\xAE\xA4");
  // Compares addresses, not contents: Find must point into the listing's own records, so its
  // result is good only as long as the listing lives.
  EXPECT_EQ((*listed)->Find("www", "A"), &records[0]);
  EXPECT_EQ((*listed)->Find("www", "AAAA"), nullptr);
}

// A Record.List reply of `records` whose info says the zone holds `total`.
std::string PageReply(const std::vector<std::string>& records, const std::string& total) {
  std::string reply = ListReply(records);
  // The last character of the reply is the outer closing brace, so inserting at size() - 1 puts
  // "info" inside that object. The total is raw JSON: "\"2\"" makes it text and "2" makes it a
  // number, which lets the cases try other types too.
  return reply.insert(reply.size() - 1, ",\"info\":{\"record_total\":" + total + "}");
}

// A zone larger than one page is read page by page, asking for the rest
// from the first record not yet read; one that fits keeps its one request.
TEST(DNSPodPagingTest, PagesFollowTheCount) {
  const std::string a = Rec("1", "a", "A", "1.1.1.1");
  const std::string b = Rec("2", "b", "A", "2.2.2.2");
  const std::string third = Rec("3", "c", "A", "3.3.3.3");
  // The offsets hold one entry for each expected request, so their number checks how many pages
  // were asked for as well as where each one starts.
  struct Case {
    const char* name;
    std::vector<ScriptedHttp::Reply> replies;  // the pages, in order
    std::vector<std::string> offsets;          // "": the first request's body
    std::string error;                         // "": a listing of `ids`
    std::string ids;                           // the listed records' ids
  };
  // With a total of 3 and one record a page, the follow-up requests carry offsets 1 and 2, the
  // number of records read so far. A total that is absent, negative or not a plain number is no
  // error: the first page is then the whole listing. An empty page ends the reading even when the
  // total promises more, since the offset could not move on.
  const Case cases[] = {
      {"fits one page", {PageReply({a, b}, "\"2\"")}, {""}, "", "12"},
      {"no count", {ListReply({a, b})}, {""}, "", "12"},
      {"two more pages",
       {PageReply({a}, "\"3\""), PageReply({b}, "\"3\""), PageReply({third}, "\"3\"")},
       {"", "1", "2"}, "", "123"},
      {"count as a number", {PageReply({a}, "2"), PageReply({b}, "2")}, {"", "1"}, "", "12"},
      {"count as text of another kind", {PageReply({a}, "\"2x\"")}, {""}, "", "1"},
      {"count of another type", {PageReply({a}, "[2]")}, {""}, "", "1"},
      {"negative count", {PageReply({a}, "-2")}, {""}, "", "1"},
      {"an empty page ends it", {PageReply({a}, "\"9\""), PageReply({}, "\"9\"")},
       {"", "1"}, "", "1"},
      {"an empty first page ends it", {PageReply({}, "\"9\"")}, {""}, "", ""},
      {"a later page refused",
       {PageReply({a}, "\"2\""), R"({"status":{"code":"8","message":"Domain id invalid"}})"},
       {"", "1"}, "Domain id invalid", ""},
      {"a later page not reached", {PageReply({a}, "\"2\""), Fail("timed out")}, {"", "1"},
       "timed out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Script(kListUrl, c.replies);
    const ListingResult listed = client.GetRecordList("example.com");
    std::vector<std::string> bodies;
    // The first request has neither length nor offset and is the same as for a zone of one page;
    // only the follow-up requests carry both.
    for (const std::string& offset : c.offsets) {
      // Fields in name order: length comes before login_token, offset after.
      bodies.push_back(offset.empty() ? std::string(kListBody)
                                      : "domain=example.com&format=json&length=3000"
                                        "&login_token=1%2Cabc&offset=" + offset);
    }
    std::vector<std::string> sent;
    for (const Request& r : http.Requests()) sent.push_back(r.body);
    EXPECT_EQ(sent, bodies);
    // A failure on a later page fails the whole listing, even though the first page was read well.
    // A shortened list would make existing hosts look absent.
    if (!c.error.empty()) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    std::string ids;
    // Joining the ids checks order, gaps and repeats in one comparison: three pages of one record
    // each must give "123".
    for (const Record& r : (*listed)->records()) ids += r.Id;
    EXPECT_EQ(ids, c.ids);
  }
}

// A peer that keeps saying there is more gets kMaxListPages requests for
// one listing, however it counts.
TEST(DNSPodPagingTest, PagesAreBounded) {
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi);
  // Each request gets this same page of one record, so the count of a thousand million is never
  // reached and only the page limit can end the loop.
  http.Respond(kListUrl, PageReply({Rec("1", "a", "A", "1.1.1.1")}, "\"1000000000\""));
  const ListingResult listed = client.GetRecordList("example.com");
  ASSERT_TRUE(listed.has_value());
  // Reaching the limit is not a failure: the caller gets what was read. The same record came with
  // each page and is kept each time, so the number of records equals the number of pages.
  EXPECT_EQ((*listed)->records().size(), static_cast<size_t>(kMaxListPages));
  EXPECT_EQ(http.Requests().size(), static_cast<size_t>(kMaxListPages));
}

// A host whose record lies beyond the first page is updated.
TEST(DNSPodPagingTest, HostOnALaterPage) {
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi);
  // The host is only on the second page, so the update can find id 2 only if SetDdnsRecord
  // searches the joined listing and not just the first reply.
  http.Script(kListUrl, {PageReply({Rec("1", "a", "A", "1.1.1.1")}, "\"2\""),
                         PageReply({Rec("2", "home", "A", "9.9.9.9")}, "\"2\"")});
  http.Respond(kDdnsUrl, kDdnsOk);
  ASSERT_TRUE(client.SetDdnsRecord("example.com", "home", "1.2.3.4"));
  const auto ddns = http.RequestsTo(kDdnsUrl);
  ASSERT_EQ(ddns.size(), 1u);
  EXPECT_EQ(ddns[0].body, DdnsBody("2", "%E9%BB%98%E8%AE%A4", "home", "1.2.3.4"));
}

// Each listing is asked for afresh: a failure after a good listing is a
// failure, whatever came before.
TEST_F(DNSPodTest, GetRecordListFailures) {
  struct Case {
    ScriptedHttp::Reply reply;
    std::string error;  // the exact error text, or a part of it
    bool exact;
  };
  // The code is compared as exact text: " 1" and "01" are refusals, reported with the reply's own
  // message, or with empty text if it has none. A code that is a number is a parse error instead,
  // and its text names the member. Indexes in such names count from zero, so records[1] is the
  // second record.
  const Case cases[] = {
      {Fail("Could not resolve host: dnsapi.cn"),
       "Could not resolve host: dnsapi.cn", true},
      {Fail(""), "", true},
      {R"({"status":{"code":"8","message":"Domain id invalid"}})",
       "Domain id invalid", true},
      {R"({"status":{"code":"-1"}})", "", true},
      {R"({"status":{"code":" 1","message":"blank"}})", "blank", true},
      {R"({"status":{"code":"01","message":"zero"}})", "zero", true},
      {R"({"status":{"message":"no code"},"records":[]})", "no code", true},
      {R"({"records":[]})", "", true},
      {"null", "", true},
      {R"({"status":{"code":1,"message":"m"}})", "\"status.code\"", false},
      {ListReply({Rec("1", "www", "A", "5.6.7.8"),
                  R"({"id":"2","ttl":600})"}),
       "\"records[1].ttl\"", false},
      {"<html><body><h1>404 Not Found</h1></body></html>", "syntax error",
       false},
      {"", "syntax error", false},
  };
  const std::string earlier = ListReply({Rec("1", "www", "A", "1.2.3.4")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? "reply: " + *c.reply : "error: " + c.reply.error().text);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    // The good reply comes first and the tested one second. If the client fell back on the listing
    // it already had, the second call would succeed and the case would fail.
    http.Script(kListUrl, {earlier, c.reply});
    ASSERT_TRUE(client.GetRecordList("example.com").has_value());
    const auto status = client.GetRecordList("example.com");
    ASSERT_FALSE(status.has_value());
    // Refusals and transport errors have a text fixed by the case. Parse errors carry more wording
    // around the part that matters, so only that part is looked for.
    if (c.exact) {
      EXPECT_EQ(status.error().text, c.error);
    } else {
      EXPECT_NE(status.error().text.find(c.error), std::string::npos)
          << status.error().text;
    }
    // One request for each of the two calls: a failed listing is not tried again.
    EXPECT_EQ(http.Requests().size(), 2u);
  }
}

TEST_F(DNSPodTest, SetDdnsRecord) {
  const std::string line = "%E9%BB%98%E8%AE%A4";  // the line's name, escaped
  struct Case {
    std::string name;
    std::string list_reply;
    std::string sub;
    std::string ddns_body;   // the expected Record.Ddns body; empty: none
    std::string error;       // empty: success
  };
  // The cases fix the order of the decisions. The first record with exactly this name and type is
  // chosen, then its id is checked, then its value is compared. So a first record without an id
  // gives "record not found" even if its value is already right or a second record would do, and
  // an equal value means success without an update.
  const Case cases[] = {
      {"updates the A record",
       ListReply({Rec("16894439", "www", "A", "9.9.9.9")}), "www",
       DdnsBody("16894439", line, "www", "1.2.3.4"), ""},
      {"A after AAAA", ListReply({Rec("5", "www", "AAAA", "2001:db8::1"),
                                  Rec("6", "www", "A", "9.9.9.9")}),
       "www", DdnsBody("6", line, "www", "1.2.3.4"), ""},
      {"only the first A record",
       ListReply({Rec("7", "mail", "A", "9.9.9.9"),
                  Rec("8", "www", "A", "9.9.9.9"),
                  Rec("9", "www", "A", "8.8.8.8")}),
       "www", DdnsBody("8", line, "www", "1.2.3.4"), ""},
      {"first A record already right; a later one is not looked at",
       ListReply({Rec("8", "www", "A", "1.2.3.4"),
                  Rec("9", "www", "A", "8.8.8.8")}),
       "www", "", ""},
      {"value already equal",
       ListReply({Rec("1", "www", "A", "1.2.3.4")}), "www", "", ""},
      {"the line's name, not its id",
       ListReply({Rec("3", "@", "A", "9.9.9.9", "telecom line")}), "@",
       DdnsBody("3", "telecom+line", "%40", "1.2.3.4"), ""},
      {"name differs in case",
       ListReply({Rec("1", "WWW", "A", "9.9.9.9")}), "www", "",
       "record not found"},
      {"type differs in case",
       ListReply({Rec("1", "www", "a", "9.9.9.9")}), "www", "",
       "record not found"},
      {"name with blanks", ListReply({Rec("1", " www", "A", "9.9.9.9")}),
       "www", "", "record not found"},
      {"only AAAA", ListReply({Rec("1", "www", "AAAA", "2001:db8::1")}),
       "www", "", "record not found"},
      {"missing id", ListReply({Rec("", "www", "A", "9.9.9.9")}), "www", "",
       "record not found"},
      {"missing id, even with the value equal",
       ListReply({Rec("", "www", "A", "1.2.3.4")}), "www", "",
       "record not found"},
      {"first A record has no id; the second is not used",
       ListReply({Rec("", "www", "A", "9.9.9.9"),
                  Rec("2", "www", "A", "9.9.9.9")}),
       "www", "", "record not found"},
      {"no records key",
       R"({"status":{"code":"1","message":"No records"}})", "www", "",
       "record not found"},
      {"empty list", ListReply({}), "www", "", "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A transport and client for each case, so the request list starts empty and nothing carries
    // over from the case before.
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Respond(kListUrl, c.list_reply);
    http.Respond(kDdnsUrl, kDdnsOk);
    // Called without a record type, the client looks for an A record and updates it through
    // Record.Ddns.
    const auto status = client.SetDdnsRecord("example.com", c.sub, "1.2.3.4");
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().text;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().text, c.error);
    }
    // The listing must come first and the update, where one is expected, second. Comparing the
    // whole list also catches an update that should not have been sent.
    std::vector<Request> want = {{"POST", kListUrl, kForm, kListBody}};
    if (!c.ddns_body.empty()) {
      want.push_back({"POST", kDdnsUrl, kForm, c.ddns_body});
    }
    EXPECT_EQ(http.Requests(), want);
  }
}

// An AAAA host: the first AAAA record of its name, set with Record.Modify
// keeping the record's TTL; A records are never touched, and an A host
// never takes an AAAA record.
TEST_F(DNSPodTest, SetDdnsRecordAaaa) {
  const std::string line = "%E9%BB%98%E8%AE%A4";  // the line's name, escaped
  const std::string v6 = "2001:db8::7";
  // The same address as v6 in its form encoding, each colon as %3A. Listings and calls use the
  // plain form, and only the expected bodies use this one.
  const std::string v6_sent = "2001%3Adb8%3A%3A7";
  struct Case {
    std::string name;
    std::string list_reply;
    RecordType type;
    std::string value;
    std::string url;    // the update's URL; empty: no update
    std::string body;   // the update's body
    std::string error;  // empty: success
  };
  // The choice of record follows the same order as for an A host; what differs is the action and
  // its fields. The TTL sent is the one listed for the chosen record, 120 in one case and 600 by
  // default, and a record listed without a TTL gets an update without the field. A name that has
  // only the other type is "record not found", so the client does not create or convert a record.
  const Case cases[] = {
      {"A and AAAA under one name, AAAA host",
       ListReply({Rec("30", "home", "A", "9.9.9.9"),
                  Rec("31", "home", "AAAA", "2001:db8::1")}),
       RecordType::kAAAA, v6, kModifyUrl,
       ModifyBody("31", line, "home", "600", v6_sent), ""},
      {"A and AAAA under one name, A host",
       ListReply({Rec("31", "home", "AAAA", "2001:db8::1"),
                  Rec("30", "home", "A", "9.9.9.9")}),
       RecordType::kA, "1.2.3.4", kDdnsUrl,
       DdnsBody("30", line, "home", "1.2.3.4"), ""},
      {"the record's own TTL is kept",
       ListReply({Rec("31", "home", "AAAA", "2001:db8::1", "\\u9ed8\\u8ba4", "120")}),
       RecordType::kAAAA, v6, kModifyUrl,
       ModifyBody("31", line, "home", "120", v6_sent), ""},
      {"no TTL listed: none sent",
       ListReply({Rec("31", "home", "AAAA", "2001:db8::1", "\\u9ed8\\u8ba4", "")}),
       RecordType::kAAAA, v6, kModifyUrl,
       ModifyBody("31", line, "home", "", v6_sent), ""},
      {"the line's name, not its id",
       ListReply({Rec("3", "home", "AAAA", "2001:db8::1", "telecom line")}),
       RecordType::kAAAA, "2001:db8:1::", kModifyUrl,
       ModifyBody("3", "telecom+line", "home", "600", "2001%3Adb8%3A1%3A%3A"), ""},
      {"only the first AAAA record",
       ListReply({Rec("7", "mail", "AAAA", "2001:db8::1"),
                  Rec("8", "home", "AAAA", "2001:db8::1"),
                  Rec("9", "home", "AAAA", "2001:db8::2")}),
       RecordType::kAAAA, v6, kModifyUrl,
       ModifyBody("8", line, "home", "600", v6_sent), ""},
      {"value already equal",
       ListReply({Rec("30", "home", "A", "9.9.9.9"),
                  Rec("31", "home", "AAAA", v6)}),
       RecordType::kAAAA, v6, "", "", ""},
      {"first AAAA record already right; a later one is not looked at",
       ListReply({Rec("31", "home", "AAAA", v6),
                  Rec("32", "home", "AAAA", "2001:db8::2")}),
       RecordType::kAAAA, v6, "", "", ""},
      {"AAAA-only name, A host",
       ListReply({Rec("31", "home", "AAAA", "2001:db8::1")}), RecordType::kA,
       "1.2.3.4", "", "", "record not found"},
      {"A-only name, AAAA host",
       ListReply({Rec("30", "home", "A", "9.9.9.9")}), RecordType::kAAAA, v6,
       "", "", "record not found"},
      {"type differs in case",
       ListReply({Rec("31", "home", "aaaa", "2001:db8::1")}),
       RecordType::kAAAA, v6, "", "", "record not found"},
      {"name differs in case",
       ListReply({Rec("31", "Home", "AAAA", "2001:db8::1")}),
       RecordType::kAAAA, v6, "", "", "record not found"},
      {"missing id", ListReply({Rec("", "home", "AAAA", "2001:db8::1")}),
       RecordType::kAAAA, v6, "", "", "record not found"},
      {"empty list", ListReply({}), RecordType::kAAAA, v6, "", "",
       "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Respond(kListUrl, c.list_reply);
    // Both update actions are ready to answer with success, so a client that picks the wrong one
    // is caught by the comparison of requests below.
    http.Respond(kDdnsUrl, kDdnsOk);
    http.Respond(kModifyUrl, kDdnsOk);
    const auto status =
        client.SetDdnsRecord("example.com", "home", c.value, c.type);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().text;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().text, c.error);
    }
    std::vector<Request> want = {{"POST", kListUrl, kForm, kListBody}};
    // An empty url means that the listing is the only request expected; the case's body is then
    // not looked at.
    if (!c.url.empty()) want.push_back({"POST", c.url, kForm, c.body});
    EXPECT_EQ(http.Requests(), want);
  }
}

// Record.Modify rewrites the whole record: the update sends the record's
// listed state and weight back, so that only the value changes. An A
// record's Record.Ddns takes neither.
TEST(DNSPodModifyTest, KeepsTheRecordsStateAndWeight) {
  const std::string line = "%E9%BB%98%E8%AE%A4";
  // A listed AAAA record of home with `fields` (JSON members) in place of
  // "enabled".
  auto listed = [](const std::string& fields) {
    return R"({"id":"31","ttl":"600","value":"2001:db8::1",)" + fields +
           R"(,"name":"home","line":"默认","type":"AAAA"})";
  };
  struct Case {
    const char* name;
    std::string fields;
    std::string status;  // sent
    std::string weight;  // sent; empty: left out
  };
  // The state comes from "enabled" alone: "0" is sent as disable, "1" or an absent member as
  // enable, whatever the "status" text says. A weight is sent when it is a number from zero up or
  // digits as text. Null, true and -3 leave the field out, while 0 is a real weight and is sent as
  // "0".
  const Case cases[] = {
      {"enabled", R"("enabled":"1","weight":null)", "enable", ""},
      {"disabled", R"("enabled":"0","weight":null)", "disable", ""},
      {"disabled, its status text ignored", R"("enabled":"0","status":"enable")", "disable", ""},
      {"no state listed", R"("status":"disable")", "enable", ""},
      {"weighted, as a number", R"("enabled":"1","weight":20)", "enable", "20"},
      {"weighted, as text", R"("enabled":"1","weight":"7")", "enable", "7"},
      {"disabled and weighted", R"("enabled":"0","weight":0)", "disable", "0"},
      {"a weight of another type", R"("enabled":"1","weight":true)", "enable", ""},
      {"a negative weight", R"("enabled":"1","weight":-3)", "enable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Respond(kListUrl, ListReply({listed(c.fields)}));
    http.Respond(kModifyUrl, kDdnsOk);
    const auto status =
        client.SetDdnsRecord("example.com", "home", "2001:db8::7", RecordType::kAAAA);
    EXPECT_TRUE(status.has_value()) << status.error().text;
    const std::vector<Request> want = {
        {"POST", kListUrl, kForm, kListBody},
        {"POST", kModifyUrl, kForm,
         ModifyBody("31", line, "home", "600", "2001%3Adb8%3A%3A7", c.status, c.weight)}};
    EXPECT_EQ(http.Requests(), want);
  }

  // The A half of the rule: the listed record is disabled and has weight 20, yet the expected
  // Record.Ddns body names neither.
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi);
  http.Respond(kListUrl,
               ListReply({R"({"id":"30","value":"9.9.9.9","enabled":"0","weight":20,)"
                          R"("name":"home","line":"默认","type":"A"})"}));
  http.Respond(kDdnsUrl, kDdnsOk);
  ASSERT_TRUE(client.SetDdnsRecord("example.com", "home", "1.2.3.4", RecordType::kA));
  ASSERT_EQ(http.Requests().size(), 2u);
  // Index 1 is the update, as the listing is the first request; the size check before it keeps the
  // index in range.
  EXPECT_EQ(http.Requests()[1].body, DdnsBody("30", line, "home", "1.2.3.4"));
}

// The update's reply, Record.Ddns's (A) and Record.Modify's (AAAA) read
// alike: one request each, a failure for anything but code "1".
TEST_F(DNSPodTest, SetDdnsRecordUpdateReplies) {
  struct Case {
    RecordType type;
    ScriptedHttp::Reply reply;
    std::string error;  // "": success
    bool exact;
  };
  const RecordType kA = RecordType::kA;
  const RecordType kAaaa = RecordType::kAAAA;
  // When the API refuses an update, the caller gets the fixed text "update record error" and not
  // the reply's message, so "Record value invalid" does not reach it. Transport and parse errors
  // keep their own text. The code must again be exactly "1": "1 " and "01" fail, and so does a
  // reply without a status.
  const Case cases[] = {
      {kAaaa, R"({"status":{"code":"1","message":"Action completed successful"}})", "", true},
      {kAaaa, R"({"status":{"code":"21","message":"Record value invalid"}})",
       "update record error", true},
      {kAaaa, R"({"status":{"code":"01"}})", "update record error", true},
      {kAaaa, R"({})", "update record error", true},
      {kAaaa, Fail("Operation timed out after 10000 milliseconds"),
       "Operation timed out after 10000 milliseconds", true},
      {kAaaa, R"({"status":{"code":1}})", "\"status.code\"", false},
      {kAaaa, "<html>502 Bad Gateway</html>", "syntax error", false},
      {kA, R"({"status":{"code":"8","message":"Record id invalid"}})", "update record error",
       true},
      {kA, R"({"status":{"code":"-15","message":""}})", "update record error", true},
      {kA, R"({"status":{"message":"no code"}})", "update record error", true},
      {kA, R"({"status":{"code":"1 "}})", "update record error", true},
      {kA, R"({})", "update record error", true},
      {kA, Fail("Operation timed out after 10000 milliseconds"),
       "Operation timed out after 10000 milliseconds", true},
      {kA, R"({"status":{"code":1}})", "\"status.code\"", false},
      {kA, "<html>502 Bad Gateway</html>", "syntax error", false},
  };
  for (const auto& c : cases) {
    const bool aaaa = c.type == kAaaa;
    SCOPED_TRACE(std::string(aaaa ? "AAAA " : "A ") +
                 (c.reply ? "reply: " + *c.reply : "error: " + c.reply.error().text));
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    // The listed value differs from the one set below in both branches. With equal values no
    // update would be sent, and the scripted reply would go unused.
    http.Respond(kListUrl, ListReply({aaaa ? Rec("31", "home", "AAAA", "2001:db8::1")
                                           : Rec("1", "home", "A", "9.9.9.9")}));
    const std::string update_url = aaaa ? kModifyUrl : kDdnsUrl;
    const std::string other_url = aaaa ? kDdnsUrl : kModifyUrl;
    http.Script(update_url, {c.reply});
    const auto status =
        client.SetDdnsRecord("example.com", "home", aaaa ? "2001:db8::7" : "1.2.3.4", c.type);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().text;
    } else {
      ASSERT_FALSE(status.has_value());
      if (c.exact) {
        EXPECT_EQ(status.error().text, c.error);
      } else {
        EXPECT_NE(status.error().text.find(c.error), std::string::npos) << status.error().text;
      }
    }
    // One request even after a time-out or a refusal: the client neither repeats the update nor
    // tries the other action.
    EXPECT_EQ(http.RequestsTo(update_url).size(), 1u);
    EXPECT_TRUE(http.RequestsTo(other_url).empty());
  }
}

TEST_F(DNSPodTest, SetDdnsRecordListingFailurePassesThrough) {
  http_.Script(kListUrl,
               {R"({"status":{"code":"6","message":"Domain not exist"}})"});
  http_.Respond(kDdnsUrl, kDdnsOk);
  const auto status = client_.SetDdnsRecord("example.com", "www", "1.2.3.4");
  ASSERT_FALSE(status.has_value());
  // The listing's own message reaches the caller here, unlike a refused update, whose message is
  // replaced by a fixed text.
  EXPECT_EQ(status.error().text, "Domain not exist");
  // Only the listing was sent. Without a good listing there is no record id to update.
  EXPECT_EQ(http_.Requests().size(), 1u);
}

// Both API replies are taken up to 4 MiB (here padded with white space
// after the JSON); one byte more fails the host with the size error.
TEST(DNSPodReplyLimitTest, RepliesUpTo4MiBAreTaken) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // Ties the client's limit to the figure in the cases: 4 * 1024 * 1024 is the 4194304 named in
  // the expected error text, so changing one without the other does not compile.
  static_assert(kApiReplyLimit == kLimit);
  auto padded = [](std::string json, size_t size) {
    // Grows the text with blanks to exactly the wanted size. JSON allows white space after the
    // value, so a padded reply still parses and only its size can make it fail.
    json.resize(size, ' ');
    return json;
  };
  const std::string list = ListReply({Rec("1", "www", "A", "9.9.9.9")});
  struct Case {
    const char* name;
    std::string list_reply;
    std::string ddns_reply;
    std::string error;  // "" for success
    size_t requests;
  };
  // The request counts show where the call stops. A listing that is too large ends it after one
  // request. An update reply that is too large comes back after the second, when the update has
  // already been sent.
  const Case cases[] = {
      {"listing of exactly 4 MiB", padded(list, kLimit), kDdnsOk, "", 2},
      {"listing one byte over", padded(list, kLimit + 1), kDdnsOk,
       "reply larger than 4194304 bytes", 1},
      {"update reply of exactly 4 MiB", list, padded(kDdnsOk, kLimit), "", 2},
      {"update reply one byte over", list, padded(kDdnsOk, kLimit + 1),
       "reply larger than 4194304 bytes", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Respond(kListUrl, c.list_reply);
    http.Respond(kDdnsUrl, c.ddns_reply);
    const auto status = client.SetDdnsRecord("example.com", "www", "1.2.3.4");
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().text;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().text, c.error);
    }
    EXPECT_EQ(http.Requests().size(), c.requests);
  }
}

TEST_F(DNSPodTest, EveryCallListsAfresh) {
  http_.Script(kListUrl,
               {ListReply({Rec("1", "www", "A", "1.2.3.4"),
                           Rec("2", "mail", "A", "1.2.3.4")}),
                ListReply({Rec("1", "www", "A", "1.2.3.4"),
                           Rec("2", "mail", "A", "1.2.3.4")}),
                R"({"status":{"code":"9","message":"busy"}})"});
  http_.Respond(kDdnsUrl, kDdnsOk);
  // Two hosts of one zone: two listings.
  EXPECT_TRUE(client_.SetDdnsRecord("example.com", "www", "1.2.3.4"));
  EXPECT_TRUE(client_.SetDdnsRecord("example.com", "mail", "1.2.3.4"));
  EXPECT_EQ(http_.RequestsTo(kListUrl).size(), 2u);
  // A failed listing is not covered by the cached list.
  const auto status = client_.SetDdnsRecord("example.com", "www", "1.2.3.4");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "busy");
  EXPECT_EQ(http_.RequestsTo(kListUrl).size(), 3u);
  // No updates at all: the first two calls found the value already right, and the third failed
  // before it had a record to compare.
  EXPECT_TRUE(http_.RequestsTo(kDdnsUrl).empty());
}

TEST_F(DNSPodTest, ListingKeyIsTheDomainAsPassed) {
  http_.Respond(kListUrl, ListReply({Rec("1", "www", "A", "1.2.3.4")}));
  // The domain goes out with its capital letter kept, and the key below is the same text.
  ASSERT_TRUE(client_.GetRecordList("Example.com"));
  EXPECT_EQ(http_.Requests()[0].body,
            "domain=Example.com&format=json&login_token=1%2Cabc");
  // The whole zone, whatever the host: one listing serves every host.
  EXPECT_EQ(client_.ListingKey("Example.com", "www", RecordType::kA), "Example.com");
  EXPECT_EQ(client_.ListingKey("Example.com", "nas", RecordType::kAAAA), "Example.com");
  // Case is not folded, so two spellings of one domain have different keys and would not share a
  // listing.
  EXPECT_NE(client_.ListingKey("example.com", "www", RecordType::kA), "Example.com");
}

// Several threads list and update records of a few domains while others
// read listings they were handed: every call succeeds, and every listing
// is one whole reply of its own domain, unchanged while it is read.
TEST(DNSPodConcurrencyTest, ListingsFromManyThreads) {
  ScriptedHttp http;
  // Numbers the replies. It is atomic because the writers call the client, and through it this
  // transport, at the same time.
  std::atomic<int> serial{0};
  http.Handle(kListUrl, [&](const Request& r) -> ScriptedHttp::Reply {
    // body: "domain=<d>&format=json&login_token=..."
    const std::string domain = r.body.substr(7, r.body.find('&') - 7);
    // All 20 records of one reply carry this number as id and the domain as line. A listing mixed
    // from two replies or handed to the wrong domain can then be recognised from its records
    // alone.
    const std::string n = std::to_string(serial.fetch_add(1));
    std::vector<std::string> records;
    for (int i = 0; i < 20; ++i) {
      records.push_back(Rec(n, "h" + std::to_string(i), "A", "1.1.1.1",
                            domain));
    }
    return ListReply(records);
  });
  http.Respond(kDdnsUrl, kDdnsOk);
  DNSPod client("1,abc", http, kApi);

  const std::vector<std::string> domains = {"a.com", "b.com", "c.com"};
  constexpr int kWriters = 6;
  constexpr int kCalls = 100;
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::mutex handed_mu;  // guards handed
  std::vector<std::pair<std::string, ListingPtr>> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Adding t makes the writers start on different domains, and each then goes round all
        // three. With t = 4 and i = 0 the index is 4 % 3 = 1, which is b.com.
        const std::string& d = domains[(t + i) % domains.size()];
        // Odd calls find the value equal, even ones update.
        const std::string value = i % 2 ? "1.1.1.1" : "2.2.2.2";
        // Every third call, beginning with 0, fetches a listing and hands it to the readers; the
        // others go through SetDdnsRecord. So call 1 finds h7 already right, call 2 updates it and
        // call 3 lists.
        if (i % 3 == 0) {
          const ListingResult l = client.GetRecordList(d);
          if (!l) {
            ++failures;
            continue;
          }
          // Taken only after the listing has arrived, so the lock covers the push and not the call
          // to the client, and the writers stay free to overlap there.
          std::lock_guard lock(handed_mu);
          handed.push_back({d, *l});
        } else if (!client.SetDdnsRecord(d, "h7", value)) {
          ++failures;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        std::vector<std::pair<std::string, ListingPtr>> seen;
        {
          std::lock_guard lock(handed_mu);
          // The lock covers only this copy of the vector. The records are then read without it
          // while the writers go on, and that overlap is what the test is about.
          seen = handed;
        }
        for (const auto& [d, l] : seen) {
          if (l->records().size() != 20) ++torn;
          for (const auto& r : l->records()) {
            // Each record must have the domain the listing was handed over with and the same reply
            // number as the first record. Any other mix counts as torn.
            if (r.Line != d || r.Id != l->records()[0].Id) ++torn;
          }
        }
      }
    });
  }
  // The writers are the first kWriters entries because they were started first. They must be
  // joined before done is set, so that the readers run for as long as listings arrive; joining the
  // readers before done is set would wait for ever.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(handed.empty());
  // Each call lists exactly once, whether it is GetRecordList or SetDdnsRecord: 6 * 100 = 600
  // listings, none shared between threads.
  EXPECT_EQ(http.RequestsTo(kListUrl).size(),
            static_cast<size_t>(kWriters * kCalls));
  // Updates: the even calls among those that were SetDdnsRecord.
  size_t updates = 0;
  // Of the 50 even numbers below 100, 17 are multiples of 3 (0, 6, up to 96), which leaves 33
  // updates for each writer and 198 in all.
  for (int i = 0; i < kCalls; ++i) updates += (i % 3 != 0 && i % 2 == 0);
  EXPECT_EQ(http.RequestsTo(kDdnsUrl).size(), updates * kWriters);
}

// The client overwrites its token when it goes, after using it: its own
// bytes hold none of it (the token is short enough to sit inside them).
TEST(DNSPodTokenTest, OverwritesItsTokenWhenDropped) {
  ScriptedHttp http;
  // Raw storage that outlives the client built in it, so its bytes can still be read after the
  // destructor has run. The alignment is needed because a plain byte array need not be aligned for
  // a DNSPod.
  alignas(DNSPod) unsigned char bytes[sizeof(DNSPod)];
  // A view and not a copy, so each search sees what the bytes hold at that moment. The length is
  // given because the object may contain zero bytes.
  const std::string_view held(reinterpret_cast<const char*>(bytes), sizeof bytes);
  auto* client = new (bytes) DNSPod("9,tok", http, kApi);
  EXPECT_FALSE(client->GetRecordList("example.com").has_value());  // nothing scripted
  ASSERT_NE(http.Requests().size(), 0u);
  // The call failed, but its request was recorded, and it shows the token was really used before
  // the client is dropped.
  EXPECT_NE(http.Requests()[0].body.find("login_token=9%2Ctok"), std::string::npos);
  // Without this the last check could pass for the wrong reason: a token kept outside these bytes
  // would never be found in them, overwritten or not.
  ASSERT_NE(held.find("9,tok"), std::string_view::npos) << "the token is not inside the client";
  // Called by hand because the object was built with placement new; the array going out of scope
  // would not run it.
  client->~DNSPod();
  EXPECT_EQ(held.find("9,tok"), std::string_view::npos);
}

// Record.Create: the fields DNSPod documents, sorted, the TTL left out; the
// reply's id, text or number. Any reply that is not a success naming an id
// fails, a hold code with a hold.
TEST(DNSPodCreateTest, PostsRecordCreateAndReadsTheNewId) {
  constexpr char kCreateUrl[] = "https://dnsapi.cn/Record.Create";
  // A case that names only what, reply and id expects the defaults: a failure of kind kAnswered
  // without a hold. On success neither of the two is looked at.
  struct Case {
    const char* what;
    std::string reply;
    std::string id;  // "": a failure of `kind`
    FailureKind kind = FailureKind::kAnswered;
    bool hold = false;
  };
  // Code "1" alone is not enough: the reply must also hold a record id made of digits, so a
  // missing, empty or "x1" id is a failure. Codes "-1" and "-7" are refusals that put the client
  // on hold. The other codes, and a page that is not JSON, leave it free to send again.
  const Case cases[] = {
      {"the id as text",
       R"({"status":{"code":"1","message":"Action completed successful",)"
       R"("created_at":"2024-05-01 10:00:00"},)"
       R"("record":{"id":"16894439","name":"home","status":"enable"}})",
       "16894439"},
      {"the id as a number", R"({"status":{"code":"1"},"record":{"id":16894440}})", "16894440"},
      {"the record exists", R"({"status":{"code":"104","message":"Record exists"}})", ""},
      {"too many A records of the name",
       R"({"status":{"code":"500025","message":"A record limit"}})", ""},
      {"a line the plan lacks", R"({"status":{"code":"26","message":"Record line invalid"}})", ""},
      {"a success without a record", R"({"status":{"code":"1"}})", ""},
      {"a success with an empty id", R"({"status":{"code":"1"},"record":{"id":""}})", ""},
      {"a success with an id that is not digits",
       R"({"status":{"code":"1"},"record":{"id":"x1"}})", ""},
      {"an error page", "<html>502</html>", ""},
      {"a refused token", R"({"status":{"code":"-1","message":"Login fail"}})", "",
       FailureKind::kRefused, true},
      {"no permission", R"({"status":{"code":"-7","message":"no"}})", "", FailureKind::kRefused,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi);
    http.Respond(kCreateUrl, c.reply);
    const CreateResult got = client.Create("example.com", "home", RecordType::kA, "电信",
                                           "192.0.2.7");
    // Just one request is expected: Create does not list the zone first to see whether the record
    // exists. The line's name is sent as the escaped UTF-8 of the text passed in.
    const std::vector<Request> want = {
        {"POST", kCreateUrl, kForm,
         "domain=example.com&format=json&login_token=1%2Cabc&record_line=%E7%94%B5%E4%BF%A1"
         "&record_type=A&sub_domain=home&value=192.0.2.7"}};
    EXPECT_EQ(http.Requests(), want);
    if (!c.id.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().hold.has_value(), c.hold);
    // The hold must show in both places, in the error returned and in the client's own state, or
    // in neither.
    EXPECT_EQ(client.OnHold(), c.hold);
  }
  // An AAAA record, on the default line.
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi);
  http.Respond(kCreateUrl, R"({"status":{"code":"1"},"record":{"id":"9"}})");
  ASSERT_TRUE(client.Create("example.com", "@", RecordType::kAAAA, "默认", "2001:db8::7"));
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].body,
            "domain=example.com&format=json&login_token=1%2Cabc&record_line=%E9%BB%98%E8%AE%A4"
            "&record_type=AAAA&sub_domain=%40&value=2001%3Adb8%3A%3A7");
  // On hold, nothing is sent.
  http.Respond(kListUrl, R"({"status":{"code":"-1","message":"Login fail"}})");
  // A refused listing is enough to put the whole client on hold, so the Create below is stopped by
  // a failure of another action.
  ASSERT_FALSE(client.GetRecordList("example.com"));
  // Empties the record of requests, so the last check sees only what Create itself sends.
  http.TakeRequests();
  const CreateResult held = client.Create("example.com", "home", RecordType::kA, "默认", "1.2.3.4");
  ASSERT_FALSE(held);
  // A kind of its own, apart from kRefused, tells the caller that this request was held back and
  // not answered. The create URL still has its successful reply, so a Create that was sent would
  // not fail here.
  EXPECT_EQ(held.error().kind, FailureKind::kOnHold);
  EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
}  // namespace vexal
