// The JSON reader of the DNSPod replies.
#include <gtest/gtest.h>

#include <string>

#include "vexal/provider/gate.h"
#include "vexal/provider/legacy_reply.h"

namespace vexal {
namespace {

// A compact text of a decoded list, for table comparisons: the status, then
// one "{id,ttl,...}" per record with every field in declaration order.
std::string Show(const RecordList& l) {
  std::string out = "status{" + l.Status.Code + "," + l.Status.Message + "," +
                    l.Status.CreatedAt + "}";
  for (const Record& r : l.Records) {
    out += " {";
    for (const std::string* f :
         {&r.Id, &r.Ttl, &r.Value, &r.Enabled, &r.Name, &r.Line, &r.Type}) {
      if (f != &r.Id) out += ",";
      out += *f;
    }
    out += "}";
  }
  return out;
}

constexpr char kEmptyRecord[] = "{,,,,,,}";

TEST(DecodeRecordListTest, FullReply) {
  const auto list = DecodeRecordList(R"({
    "status": {"code": "1", "message": "Action completed successful",
               "created_at": "2024-05-01 10:00:00"},
    "domain": {"id": "9", "name": "example.com", "grade": "DP_Free",
               "owner": "x", "ttl": 600},
    "info": {"sub_domains": "2", "record_total": "2", "records_num": "2"},
    "records": [
      {"id": "16894439", "ttl": "600", "value": "1.2.3.4", "enabled": "1",
       "status": "enable", "updated_on": "2024-05-01 09:00:00", "name": "www",
       "line": "\u9ed8\u8ba4", "line_id": "0", "type": "A", "weight": null,
       "monitor_status": "", "remark": "a \"quoted\"\\ note\n",
       "use_aqb": "no", "mx": "0", "hold": "hold"},
      {"id": "2", "name": "@", "type": "NS", "value": "f1g1ns1.dnspod.net."}
    ]
  })");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  EXPECT_EQ(Show(*list),
            "status{1,Action completed successful,2024-05-01 10:00:00} "
            "{16894439,600,1.2.3.4,1,www,\xE9\xBB\x98\xE8\xAE\xA4,A} "
            "{2,,f1g1ns1.dnspod.net.,,@,,NS}");
}

// Bodies that decode without error.
TEST(DecodeRecordListTest, Accepted) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", "status{,,}"},
      {"null", "status{,,}"},
      {" \t\r\n{\"status\":{\"code\":\"1\"}} \n", "status{1,,}"},
      // Missing or null records give an empty list.
      {R"({"status":{"code":"1"},"records":null})", "status{1,,}"},
      {R"({"records":[]})", "status{,,}"},
      // Case folding, including U+017F (long s) and U+212A (Kelvin sign).
      {R"({"STATUS":{"Code":"1","MESSAGE":"m","Created_At":"c"}})",
       "status{1,m,c}"},
      {"{\"\xC5\xBFtatus\":{\"code\":\"1\"}}", "status{1,,}"},
      {R"({"\u017ftatus":{"code":"1"}})", "status{1,,}"},
      {"{\"records\":[{\"ID\":\"7\",\"Type\":\"A\",\"\xE2\x84\xAA\":\"x\"}]}",
       "status{,,} {7,,,,,,A}"},
      // Other non-ASCII letters that look alike do not fold to ASCII.
      {"{\"st\xC4\xB0tus\":{\"code\":\"1\"},\"\xC4\xB1\x64\":1}", "status{,,}"},
      {R"({"records":[{"\u0130d":"x","\u0131d":"y"}]})",
       "status{,,} {,,,,,,}"},
      // Escapes in keys are decoded before matching.
      {R"({"st\u0061tus":{"c\u006Fde":"1"}})", "status{1,,}"},
      // Unknown keys are skipped with their values, at any depth.
      {R"({"x":{"status":{"code":"9"},"records":[1,{"id":2}]},
          "status":{"code":"1","extra":[[{"code":"2"}]],"n":1.5e3,"t":true},
          "records":[{"id":"1","deep":{"a":[{"name":"no"}]},"name":"w"}],
          "tail":[null,false,-0.0,"s"]})",
       "status{1,,} {1,,,,w,,}"},
      // A key with a field of another object is unknown here.
      {R"({"code":"1","id":"1","records":[{"code":"1","records":[]}]})",
       "status{,,} {,,,,,,}"},
      // Every occurrence applies in order: later ones replace earlier ones.
      {R"({"status":{"code":"1","code":"2"}})", "status{2,,}"},
      {R"({"status":{"code":"1"},"STATUS":{"message":"m"}})", "status{,m,}"},
      {R"({"status":{"code":"1","CODE":null}})", "status{,,}"},
      {R"({"status":{"code":"1"},"status":null})", "status{,,}"},
      {R"({"records":[{"id":"1"}],"records":[{"id":"2"},{"id":"3"}]})",
       "status{,,} {2,,,,,,} {3,,,,,,}"},
      {R"({"records":[{"id":"1"}],"records":null})", "status{,,}"},
      // A null element stays in the list with empty fields.
      {R"({"records":[null,{"id":"2"}]})",
       std::string("status{,,} ") + kEmptyRecord + " {2,,,,,,}"},
      // Null text fields stay empty.
      {R"({"status":{"code":null,"message":"m"}})", "status{,m,}"},
      // Text is taken as it is, without trimming.
      {R"({"records":[{"name":" WWW ","type":"a"}]})",
       "status{,,} {,,,, WWW ,,a}"},
      {R"({"records":[{"value":"\u0000\t\ud83d\ude00"}]})",
       std::string("status{,,} {,,") + std::string("\0\t\xF0\x9F\x98\x80", 6) +
           ",,,,}"},
      // The fields the client never reads are checked and dropped: null
      // and text of any kind pass.
      {R"({"records":[{"id":"1","status":null,"updated_on":"","line_id":"0",
          "monitor_status":null,"remark":"\u0000","use_aqb":"no","mx":"0",
          "remark":"r"}]})",
       "status{,,} {1,,,,,,}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    const auto list = DecodeRecordList(c.body);
    ASSERT_TRUE(list.has_value()) << list.error().text;
    EXPECT_EQ(Show(*list), c.want);
  }
}

// The listing's count is read leniently: text or a non-negative integer;
// any other value is passed over without a type error, since it only says
// whether more pages follow.
TEST(DecodeRecordListTest, RecordTotalIsAHint) {
  struct Case {
    std::string body;
    std::string want;  // info.record_total
  };
  const Case cases[] = {
      {R"({"info":{"record_total":"3005"}})", "3005"},
      {R"({"info":{"record_total":3005}})", "3005"},
      {R"({"INFO":{"Record_Total":"7","records_num":"2"}})", "7"},
      {R"({"info":{"record_total":"7","record_total":8}})", "8"},
      {R"({"info":{"record_total":-1}})", ""},
      {R"({"info":{"record_total":1.5}})", ""},
      {R"({"info":{"record_total":true}})", ""},
      {R"({"info":{"record_total":null}})", ""},
      {R"({"info":{"record_total":[1]}})", ""},
      {R"({"info":{"record_total":{"n":1}},"status":{"code":"1"}})", ""},
      {R"({"info":"3005"})", ""},
      {R"({"info":[{"record_total":"3"}]})", ""},
      {R"({"info":null})", ""},
      {R"({"x":{"info":{"record_total":"3"}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    const auto list = DecodeRecordList(c.body);
    ASSERT_TRUE(list.has_value()) << list.error().text;
    EXPECT_EQ(list->Info.RecordTotal, c.want);
  }
}

// A record's weight is read as the counts are: text or a non-negative
// integer; any other value is passed over, and never fails the listing
// (it is only sent back as it was listed).
TEST(DecodeRecordListTest, WeightIsReadLeniently) {
  struct Case {
    std::string weight;  // the JSON value of "weight"
    std::string want;
  };
  const Case cases[] = {
      {"20", "20"},   {R"("20")", "20"}, {"0", "0"},   {"null", ""},
      {"-1", ""},     {"1.5", ""},       {"true", ""}, {"[20]", ""},
      {R"({"n":20})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("weight: " + c.weight);
    const auto list = DecodeRecordList(R"({"status":{"code":"1"},"records":[{"id":"1","weight":)" +
                                       c.weight + R"(,"name":"www"}]})");
    ASSERT_TRUE(list.has_value()) << list.error().text;
    ASSERT_EQ(list->Records.size(), 1u);
    EXPECT_EQ(list->Records[0].Weight, c.want);
    EXPECT_EQ(list->Records[0].Name, "www");
  }
  const auto twice = DecodeRecordList(R"({"records":[{"WEIGHT":"3","weight":4}]})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Records[0].Weight, "4");
}

// One reply holds at most kListPage records, whatever form its elements
// take: the one past them stops the reading with an error, so that a small
// body cannot become millions of records.
TEST(DecodeRecordListTest, AtMostOnePageOfRecords) {
  for (const std::string element : {R"({"id":"1"})", "{}", "null", "7", "[]"}) {
    SCOPED_TRACE("element " + element);
    auto reply = [&element](size_t n) {
      std::string body = R"({"status":{"code":"1"},"records":[)";
      for (size_t i = 0; i < n; ++i) body += (i > 0 ? "," : "") + element;
      return body + "]}";
    };
    RecordList list;
    list.Status.Code = "untouched";
    Status status = DecodeRecordListInto(reply(kListPage), list);
    const bool typed = element == "7" || element == "[]";
    EXPECT_EQ(status.has_value(), !typed);
    EXPECT_EQ(list.Records.size(), static_cast<size_t>(kListPage));
    list = {};
    list.Status.Code = "untouched";
    status = DecodeRecordListInto(reply(kListPage + 1), list);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, "json: more than 3000 elements at \"records\"");
    EXPECT_EQ(list.Status.Code, "untouched");
  }
  // Arrays elsewhere are not counted.
  std::string skipped = R"({"status":{"code":"1"},"x":[)";
  for (int i = 0; i < 5000; ++i) skipped += (i > 0 ? ",{}" : "{}");
  EXPECT_TRUE(DecodeRecordList(skipped + "],\"records\":[]}").has_value());
}

// A value of the wrong type empties its field, decoding goes on, and the
// call fails with the first mismatch.
TEST(DecodeRecordListTest, TypeErrors) {
  struct Case {
    std::string body;
    std::string want;     // the decoded value despite the error
    std::string where;    // the first mismatch, as named in the error
  };
  const Case cases[] = {
      {R"({"status":{"code":1,"message":"m"}})", "status{,m,}",
       "\"status.code\": number where text"},
      {R"({"status":{"code":"1","message":"m","code":true}})", "status{,m,}",
       "\"status.code\": bool where text"},
      {R"({"status":{"code":{"a":"1"},"message":"m"}})", "status{,m,}",
       "\"status.code\": object where text"},
      {R"({"status":{"code":["1"],"message":"m"}})", "status{,m,}",
       "\"status.code\": array where text"},
      {R"({"status":"ok","records":[{"id":"1"}]})",
       "status{,,} {1,,,,,,}", "\"status\": string where object"},
      {R"({"status":[{"code":"1"}],"records":[{"id":"1"}]})",
       "status{,,} {1,,,,,,}", "\"status\": array where object"},
      {R"({"status":{"code":"1"},"records":{"id":"1"}})", "status{1,,}",
       "\"records\": object where array"},
      {R"({"status":{"code":"1"},"records":"none"})", "status{1,,}",
       "\"records\": string where array"},
      // The first mismatch is named, later fields still fill.
      {R"({"status":{"code":"1"},"records":[
           {"id":"1","ttl":600,"name":"a"},
           {"id":"2","ttl":600.5,"value":false,"name":"b"}]})",
       "status{1,,} {1,,,,a,,} {2,,,,b,,}",
       "\"records[0].ttl\": number where text"},
      {R"({"records":[{"id":"1"},{"id":"2","mx":-10}],"status":{"code":2}})",
       "status{,,} {1,,,,,,} {2,,,,,,}",
       "\"records[1].mx\": number where text"},
      // So does every other field no code reads, whatever the wrong type,
      // its key matched under case folding as any other.
      {"{\"records\":[{\"mar\xE2\x84\xAA\":1,\"remar\xE2\x84\xAA\":1,\"id\":\"1\"}]}",
       "status{,,} {1,,,,,,}", "\"records[0].remark\": number where text"},
      {R"({"records":[{"id":"1","updated_on":{"at":"x"},"name":"a"}]})",
       "status{,,} {1,,,,a,,}", "\"records[0].updated_on\": object where text"},
      {R"({"records":[{"id":"1","line_id":[0],"name":"a"}]})",
       "status{,,} {1,,,,a,,}", "\"records[0].line_id\": array where text"},
      {R"({"records":[{"STATUS":true},{"Use_Aqb":"no","use_aqb":false}]})",
       "status{,,} {,,,,,,} {,,,,,,}", "\"records[0].status\": bool where text"},
      {R"({"records":[{"monitor_status":"ok"},{"monitor_status":1.5}]})",
       "status{,,} {,,,,,,} {,,,,,,}", "\"records[1].monitor_status\": number where text"},
      // A wrong element stays in the list, empty.
      {R"({"records":[{"id":"1"},"x",[{"id":"3"}],{"id":"4"}]})",
       std::string("status{,,} {1,,,,,,} ") + kEmptyRecord + " " +
           kEmptyRecord + " {4,,,,,,}",
       "\"records[1]\": string where object"},
      // A mismatch replaces an earlier value of the same key.
      {R"({"status":{"code":"1","code":1}})", "status{,,}",
       "\"status.code\": number where text"},
      // The whole reply must be an object.
      {R"(["status"])", "status{,,}", "top level: array where object"},
      {R"("1")", "status{,,}", "top level: string where object"},
      {R"(1)", "status{,,}", "top level: number where object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    RecordList list;
    list.Status.Code = "stale";
    const auto status = DecodeRecordListInto(c.body, list);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().text.find(c.where), std::string::npos)
        << status.error().text;
    EXPECT_EQ(Show(list), c.want);
    EXPECT_FALSE(DecodeRecordList(c.body).has_value());
  }
}

// Anything but one well-formed value fails with the parser's own error and
// fills nothing.
TEST(DecodeRecordListTest, SyntaxErrors) {
  const std::string bodies[] = {
      "",
      "   ",
      "<html><body>404 Not Found</body></html>",
      R"({"status":{"code":"1"})",
      R"({"status":{"code":"1"}}})",
      R"({"status":{"code":"1"}} x)",
      R"({"status":{"code":"1"}}{})",
      R"({"status":{"code":"1"},})",
      R"({"status":{"code":'1'}})",
      R"({status:{"code":"1"}})",
      R"({"status":{"code":"1"}} // note)",
      "{\"status\":{\"code\":\"1\x01\"}}",  // raw control character
      R"({"status":{"code":"\x"}})",
      R"({"records":[{"id":"1"},]})",
      R"({"records":[01]})",
      // A type error earlier in the body does not hide a syntax error.
      R"({"status":{"code":1},"records":[)",
      "\xEF\xBB\xBF{\"status\":{\"code\":\"1\"}}",  // byte-order mark
      std::string("{\"status\":{\"code\":\"1\"}}\0", 24),
      std::string("{\"status\":{\"code\":\"1\"}}\0}", 25),
      std::string("{\"status\":{\"code\":\"1\0\"}}", 24),
      "{\"status\":{\"code\":\"\xFF\"}}",  // not UTF-8
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE("body: " + body);
    RecordList list;
    list.Status.Message = "untouched";
    const auto status = DecodeRecordListInto(body, list);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().text.find("syntax error"), std::string::npos)
        << status.error().text;
    EXPECT_EQ(list.Status.Message, "untouched");
    EXPECT_FALSE(DecodeRecordList(body).has_value());
  }
}

// The parser refuses numbers beyond the range of a double, even under a
// key without a field; such a body fails like a malformed one.
TEST(DecodeRecordListTest, NumberOutOfRangeFails) {
  RecordList list;
  list.Status.Message = "untouched";
  const auto status =
      DecodeRecordListInto(R"({"status":{"code":"1"},"n":1e999})", list);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().text.find("1e999"), std::string::npos)
      << status.error().text;
  EXPECT_EQ(list.Status.Message, "untouched");
}

TEST(DecodeRecordListTest, DeepNestingNeitherCrashesNorMatches) {
  const size_t depth = 1'000'000;
  std::string deep = R"({"status":{"code":"1"},"x":)";
  deep += std::string(depth, '[') + std::string(depth, ']');
  deep += R"(,"y":)";
  for (size_t i = 0; i < depth; ++i) deep += R"({"status":)";
  deep += "1" + std::string(depth, '}') + "}";
  const auto list = DecodeRecordList(deep);
  ASSERT_TRUE(list.has_value()) << list.error().text;
  EXPECT_EQ(Show(*list), "status{1,,}");

  // Deep nesting where a text is expected is one mismatch.
  const std::string wrong = R"({"status":{"code":)" + std::string(depth, '[') +
                            std::string(depth, ']') + "}}";
  const auto status = DecodeRecordList(wrong);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().text.find("\"status.code\": array where text"),
            std::string::npos)
      << status.error().text;

  // Unclosed nesting is a syntax error.
  EXPECT_FALSE(DecodeRecordList(std::string(depth, '[')).has_value());
}

TEST(DecodeDdnsReplyTest, Replies) {
  struct Case {
    std::string body;
    bool ok;
    std::string code;
  };
  const Case cases[] = {
      {R"({"status":{"code":"1","message":"ok","created_at":"x"},
          "record":{"id":"1","name":"www","value":"1.2.3.4"}})",
       true, "1"},
      {R"({"Status":{"CODE":"8","message":1}})", true, "8"},
      {R"({"status":{"code":"1"},"record":{"id":1}})", true, "1"},  // skipped
      {R"({"record":{}})", true, ""},
      {R"({"status":null})", true, ""},
      {R"({"status":{"code":1}})", false, ""},
      {R"({"status":"1"})", false, ""},
      {R"({"status":{"code":"1"}}})", false, "untouched"},
      {"<html></html>", false, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    DdnsReply reply;
    reply.Status.Code = "untouched";
    const auto status = DecodeDdnsReplyInto(c.body, reply);
    EXPECT_EQ(status.has_value(), c.ok)
        << (status ? std::string() : status.error().text);
    EXPECT_EQ(reply.Status.Code, c.code);
    EXPECT_EQ(DecodeDdnsReply(c.body).has_value(), c.ok);
  }
}

TEST(DecodeCreateReplyTest, Replies) {
  struct Case {
    std::string body;
    bool ok;
    std::string code;
    std::string id;
  };
  const Case cases[] = {
      {R"({"status":{"code":"1","message":"ok","created_at":"x"},
          "record":{"id":"16894439","name":"home","status":"enable"}})",
       true, "1", "16894439"},
      {R"({"status":{"code":"1"},"record":{"id":16894439}})", true, "1", "16894439"},
      // An id of another type is passed over, never a type error.
      {R"({"status":{"code":"1"},"record":{"id":-3}})", true, "1", ""},
      {R"({"status":{"code":"1"},"record":{"id":[1]}})", true, "1", ""},
      {R"({"status":{"code":"104","message":"exists"}})", true, "104", ""},
      {R"({"status":{"code":"1"},"record":null})", true, "1", ""},
      {R"({"status":{"code":1},"record":{"id":"5"}})", false, "", "5"},
      {R"({"status":{"code":"1"},"record":"5"})", false, "1", ""},
      {R"({"status":{"code":"1"}}})", false, "untouched", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    CreateReply reply;
    reply.Status.Code = "untouched";
    reply.Record.Id = "untouched";
    const auto status = DecodeCreateReplyInto(c.body, reply);
    EXPECT_EQ(status.has_value(), c.ok) << (status ? std::string() : status.error().text);
    EXPECT_EQ(reply.Status.Code, c.code);
    EXPECT_EQ(reply.Record.Id, c.id);
    EXPECT_EQ(DecodeCreateReply(c.body).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace vexal
