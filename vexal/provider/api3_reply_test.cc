// The JSON reader of the API 3.0 replies, and the classes of their error
// codes.
#include "vexal/provider/api3_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexal {
namespace {

std::string Num(const std::optional<uint64_t>& n) {
  return n ? std::to_string(*n) : "-";
}

// A compact text of a decoded listing: request id, error, counts, then one
// "{id,name,type,value,line,line id,ttl,status}" per record ("-" for a
// number that is absent).
std::string Show(const Api3RecordList& l) {
  std::string out = l.RequestId + " error{" + l.Error.Code + "," +
                    l.Error.Message + "} count{" +
                    Num(l.RecordCountInfo.SubdomainCount) + "," +
                    Num(l.RecordCountInfo.TotalCount) + "," +
                    Num(l.RecordCountInfo.ListCount) + "}";
  for (const Api3Record& r : l.RecordList) {
    out += " {" + Num(r.RecordId) + "," + r.Name + "," + r.Type + "," +
           r.Value + "," + r.Line + "," + r.LineId + "," + Num(r.TTL) + "," +
           r.Status + "}";
  }
  return out;
}

std::string Show(const Api3ModifyReply& r) {
  return r.RequestId + " error{" + r.Error.Code + "," + r.Error.Message +
         "} " + Num(r.RecordId);
}

constexpr char kNoCount[] = " error{,} count{-,-,-}";
constexpr char kEmptyRecord[] = "{-,,,,,,-,}";

TEST(DecodeApi3RecordListTest, FullReply) {
  // The shape of the provider's documented example, with an A and an AAAA
  // record added.
  Api3RecordList list;
  const auto status = DecodeApi3RecordListInto(R"({
    "Response": {
      "RequestId": "ab4f1426-ea15-42ea-8183-dc1b44151166",
      "RecordCountInfo": {"SubdomainCount": 3, "TotalCount": 3, "ListCount": 3},
      "RecordList": [
        {"Value": "f1g1ns1.dnspod.net.", "Status": "ENABLE",
         "UpdatedOn": "2021-03-28 11:27:09", "Name": "@", "Line": "\u9ed8\u8ba4",
         "LineId": "0", "Type": "NS", "Weight": null, "MonitorStatus": "",
         "Remark": "", "RecordId": 556507778, "TTL": 86400, "MX": 0,
         "DefaultNS": true},
        {"RecordId": 16894439, "Name": "www", "Type": "A", "Value": "192.0.2.1",
         "Line": "\u7535\u4fe1", "LineId": "10=0", "TTL": 120,
         "Status": "DISABLE", "Weight": 20, "MX": 0, "DefaultNS": false},
        {"RecordId": 18446744073709551615, "Name": "www", "Type": "AAAA",
         "Value": "2001:db8::1", "Line": "\u9ed8\u8ba4", "LineId": "0",
         "TTL": 600, "Status": "ENABLE"}
      ]
    }
  })",
                                                list);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(Show(list),
            "ab4f1426-ea15-42ea-8183-dc1b44151166 error{,} count{3,3,3} "
            "{556507778,@,NS,f1g1ns1.dnspod.net.,\xE9\xBB\x98\xE8\xAE\xA4,0,86400,ENABLE} "
            "{16894439,www,A,192.0.2.1,\xE7\x94\xB5\xE4\xBF\xA1,10=0,120,DISABLE} "
            "{18446744073709551615,www,AAAA,2001:db8::1,\xE9\xBB\x98\xE8\xAE\xA4,0,600,ENABLE}");
}

// Bodies that decode without error.
TEST(DecodeApi3RecordListTest, Accepted) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"{}", kNoCount},
      {"null", kNoCount},
      {R"({"Response":null})", kNoCount},
      {R"({"Response":{}})", kNoCount},
      {" \t\r\n{\"Response\":{\"RequestId\":\"r\"}} \n", std::string("r") + kNoCount},
      // An error reply: no listing, the error and the request id.
      {R"({"Response":{"Error":{"Code":"AuthFailure.SignatureExpire",
           "Message":"signature expired"},"RequestId":"r2"}})",
       "r2 error{AuthFailure.SignatureExpire,signature expired} count{-,-,-}"},
      // Keys without regard to case, U+017F and U+212A folding to ASCII.
      {R"({"response":{"ERROR":{"code":"X","MESSAGE":"m"},"requestid":"r"}})",
       "r error{X,m} count{-,-,-}"},
      {"{\"Re\xC5\xBFponse\":{\"RecordList\":[{\"\xE2\x84\xAA\":1,\"Name\":\"w\"}]}}",
       std::string(kNoCount) + " {-,w,,,,,-,}"},
      {R"({"Response":{"Record\u004cist":[{"recordid":7,"ttl":1}]}})",
       std::string(kNoCount) + " {7,,,,,,1,}"},
      // Look-alikes that do not fold to ASCII match nothing.
      {R"({"Response":{"RecordL\u0130st":[{"Name":"w"}],"Requestıd":"r"}})",
       kNoCount},
      // Unknown keys are skipped with their values, at any depth, whatever
      // their type; so are the fields of another object.
      {R"({"Response":{"X":{"Error":{"Code":"E"}},"RecordList":[{"Name":"w",
           "Deep":[{"Name":"no"}],"Weight":"heavy","MX":"ten","DefaultNS":"yes",
           "RequestId":"in record"}],"TotalCount":9,"Code":"C"},
           "RequestId":"outside","Error":{"Code":"outside"}})",
       std::string(kNoCount) + " {-,w,,,,,-,}"},
      // A later duplicate replaces an earlier one; null empties.
      {R"({"Response":{"RequestId":"1","RequestId":"2"}})", std::string("2") + kNoCount},
      {R"({"Response":{"RequestId":"1","REQUESTID":null}})", kNoCount},
      {R"({"Response":{"RequestId":"1"},"Response":{"Error":{"Code":"E"}}})",
       " error{E,} count{-,-,-}"},
      {R"({"Response":{"RecordList":[{"Name":"a"}],"RecordList":[{"Name":"b"},{"Name":"c"}]}})",
       std::string(kNoCount) + " {-,b,,,,,-,} {-,c,,,,,-,}"},
      {R"({"Response":{"RecordList":[{"Name":"a"}],"RecordList":null}})", kNoCount},
      {R"({"Response":{"RecordCountInfo":{"TotalCount":5,"TotalCount":null}}})",
       " error{,} count{-,-,-}"},
      // A null element stays in the list, empty; null fields stay empty.
      {R"({"Response":{"RecordList":[null,{"RecordId":2,"TTL":null}]}})",
       std::string(kNoCount) + " " + kEmptyRecord + " {2,,,,,,-,}"},
      // Zero and the largest 64-bit count.
      {R"({"Response":{"RecordCountInfo":{"SubdomainCount":0,
           "TotalCount":18446744073709551615,"ListCount":0}}})",
       " error{,} count{0,18446744073709551615,0}"},
      // Text as it is, escapes decoded, no trimming.
      {R"({"Response":{"RecordList":[{"Name":" WWW ","Value":"\u0000\t\ud83d\ude00"}]}})",
       std::string(kNoCount) + " {-, WWW ,," + std::string("\0\t\xF0\x9F\x98\x80", 6) +
           ",,,-,}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    Api3RecordList list;
    const auto status = DecodeApi3RecordListInto(c.body, list);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(Show(list), c.want);
  }
}

// A value of the wrong type empties its field, decoding goes on, and the
// call fails with the first mismatch.
TEST(DecodeApi3RecordListTest, TypeErrors) {
  const struct {
    std::string body;
    std::string want;   // the decoded value despite the error
    std::string where;  // the first mismatch, as the error names it
  } cases[] = {
      // Numbers the provider sends as JSON numbers, sent as text.
      {R"({"Response":{"RecordList":[{"RecordId":"16894439","Name":"www"}]}})",
       std::string(kNoCount) + " {-,www,,,,,-,}",
       "\"Response.RecordList[0].RecordId\": string where non-negative integer"},
      {R"({"Response":{"RecordList":[{"RecordId":1,"TTL":"600","Name":"a"},
           {"RecordId":2,"TTL":600.5,"Value":false,"Name":"b"}]}})",
       std::string(kNoCount) + " {1,a,,,,,-,} {2,b,,,,,-,}",
       "\"Response.RecordList[0].TTL\": string where non-negative integer"},
      // Negative, fractional or too large for 64 bits.
      {R"({"Response":{"RecordList":[{"RecordId":-1,"Name":"a"}]}})",
       std::string(kNoCount) + " {-,a,,,,,-,}",
       "\"Response.RecordList[0].RecordId\": number where non-negative integer"},
      {R"({"Response":{"RecordList":[{"TTL":1.0}]}})",
       std::string(kNoCount) + " " + kEmptyRecord,
       "\"Response.RecordList[0].TTL\": number where non-negative integer"},
      {R"({"Response":{"RecordCountInfo":{"TotalCount":18446744073709551616}}})",
       " error{,} count{-,-,-}",
       "\"Response.RecordCountInfo.TotalCount\": number where non-negative integer"},
      // Text fields sent as other types.
      {R"({"Response":{"RecordList":[{"Name":1,"Type":"A"}],"RequestId":"r"}})",
       std::string("r") + kNoCount + " {-,,A,,,,-,}",
       "\"Response.RecordList[0].Name\": number where text"},
      {R"({"Response":{"Error":{"Code":["AuthFailure"],"Message":"m"}}})",
       " error{,m} count{-,-,-}", "\"Response.Error.Code\": array where text"},
      {R"({"Response":{"Error":"AuthFailure","RequestId":"r"}})",
       std::string("r") + kNoCount, "\"Response.Error\": string where object"},
      {R"({"Response":{"RecordList":{"Name":"a"},"RequestId":"r"}})",
       std::string("r") + kNoCount, "\"Response.RecordList\": object where array"},
      {R"({"Response":{"RecordCountInfo":[1,2,3],"RequestId":"r"}})",
       std::string("r") + kNoCount, "\"Response.RecordCountInfo\": array where object"},
      // A wrong element stays in the list, empty.
      {R"({"Response":{"RecordList":[{"RecordId":1},"x",[{"RecordId":3}],{"RecordId":4}]}})",
       std::string(kNoCount) + " {1,,,,,,-,} " + kEmptyRecord + " " + kEmptyRecord +
           " {4,,,,,,-,}",
       "\"Response.RecordList[1]\": string where object"},
      // The first mismatch is named; a later one in another field is not.
      {R"({"Response":{"RecordList":[{"TTL":true}],"RequestId":7}})",
       std::string(kNoCount) + " " + kEmptyRecord,
       "\"Response.RecordList[0].TTL\": bool where non-negative integer"},
      // The whole body and the Response must be objects.
      {R"(["Response"])", kNoCount, "top level: array where object"},
      {R"("Response")", kNoCount, "top level: string where object"},
      {R"({"Response":"ok"})", kNoCount, "\"Response\": string where object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    Api3RecordList list;
    list.RequestId = "stale";
    const auto status = DecodeApi3RecordListInto(c.body, list);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("json: type error at " + c.where),
              std::string::npos)
        << status.error().text;
    EXPECT_EQ(Show(list), c.want);
  }
}

// Anything but one well-formed value fails with the parser's own error,
// which quotes nothing of the body, and leaves the target as it was.
TEST(DecodeApi3RecordListTest, SyntaxErrors) {
  const std::string secret = "Zq8SecretOfTheTest0";
  const std::string bodies[] = {
      "",
      "<html><body>502 Bad Gateway</body></html>",
      R"({"Response":{"RequestId":"r"})",
      R"({"Response":{"RequestId":"r"}}})",
      R"({"Response":{"RequestId":"r"}} x)",
      R"({"Response":{"RequestId":'r'}})",
      R"({"Response":{"RecordList":[{"RecordId":1},]}})",
      R"({"Response":{"RecordList":[{"RecordId":01}]}})",
      // A type error before a syntax error does not hide it.
      R"({"Response":{"RequestId":1,"RecordList":[)",
      "\xEF\xBB\xBF{\"Response\":{}}",
      std::string("{\"Response\":{}}\0", 16),
      std::string("{\"Response\":{\"RequestId\":\"r\0\"}}", 31),
      "{\"Response\":{\"RequestId\":\"\xFF\"}}",
      // Bodies that quote a secret where the reader stops.
      R"({"Response":{"Error":{"Message":")" + secret,
      R"({"Response":{"Error":{"Message":")" + secret + "\x01\"}}}",
      R"({"Response":{"Error":{"Message":"\q)" + secret + "\"}}}",
      R"({"Response":)" + secret + "}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE("body: " + body);
    Api3RecordList list;
    list.RequestId = "untouched";
    const auto status = DecodeApi3RecordListInto(body, list);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("syntax error"), std::string::npos)
        << status.error().text;
    EXPECT_EQ(status.error().text.find(secret), std::string::npos)
        << status.error().text;
    EXPECT_EQ(list.RequestId, "untouched");
  }
}

// The parser refuses numbers beyond the range of a double, even under a
// key without a field: the body fails like a malformed one.
// One reply holds at most kApi3RecordsPerReply records, whatever form its
// elements take: the one past them stops the reading with an error, and the
// target is left as it was.
TEST(DecodeApi3RecordListTest, AtMostOnePageOfRecords) {
  for (const std::string element : {R"({"RecordId":1})", "{}", "null", "7", "[]"}) {
    SCOPED_TRACE("element " + element);
    auto reply = [&element](size_t n) {
      std::string body = R"({"Response":{"RequestId":"r","RecordList":[)";
      for (size_t i = 0; i < n; ++i) body += (i > 0 ? "," : "") + element;
      return body + "]}}";
    };
    Api3RecordList list;
    const Status status = DecodeApi3RecordListInto(reply(kApi3RecordsPerReply), list);
    EXPECT_EQ(status.has_value(), element != "7" && element != "[]");
    EXPECT_EQ(list.RecordList.size(), kApi3RecordsPerReply);
    list = {};
    list.RequestId = "untouched";
    const Status over = DecodeApi3RecordListInto(reply(kApi3RecordsPerReply + 1), list);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text, "json: more than 3000 elements at \"Response.RecordList\"");
    EXPECT_EQ(list.RequestId, "untouched");
  }
}

TEST(DecodeApi3RecordListTest, NumberOutOfRangeFails) {
  Api3RecordList list;
  list.RequestId = "untouched";
  EXPECT_FALSE(DecodeApi3RecordListInto(
      R"({"Response":{"RequestId":"r","RecordList":[{"X":1e999}]}})", list));
  EXPECT_EQ(list.RequestId, "untouched");
}

TEST(DecodeApi3RecordListTest, DeepNestingNeitherCrashesNorMatches) {
  const size_t depth = 1'000'000;
  std::string deep = R"({"Response":{"RequestId":"r","X":)";
  deep += std::string(depth, '[') + std::string(depth, ']');
  deep += R"(,"Y":)";
  for (size_t i = 0; i < depth; ++i) deep += R"({"Response":)";
  deep += "1" + std::string(depth, '}') + "}}";
  Api3RecordList list;
  const auto status = DecodeApi3RecordListInto(deep, list);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(Show(list), std::string("r") + kNoCount);

  // Deep nesting where a text is expected is one mismatch.
  const std::string wrong = R"({"Response":{"RequestId":)" +
                            std::string(depth, '[') + std::string(depth, ']') + "}}";
  const auto mismatch = DecodeApi3RecordListInto(wrong, list);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text.find("\"Response.RequestId\": array where text"),
            std::string::npos)
      << mismatch.error().text;

  // Deep nesting inside a record, and unclosed nesting.
  std::string in_record = R"({"Response":{"RecordList":[{"Name":"w","Z":)";
  in_record += std::string(depth, '[') + std::string(depth, ']') + "}]}}";
  ASSERT_TRUE(DecodeApi3RecordListInto(in_record, list));
  EXPECT_EQ(Show(list), std::string(kNoCount) + " {-,w,,,,,-,}");
  EXPECT_FALSE(DecodeApi3RecordListInto(std::string(depth, '['), list));
}

TEST(DecodeApi3ModifyReplyTest, Replies) {
  const struct {
    std::string body;
    bool ok;
    std::string want;
  } cases[] = {
      // The documented reply of ModifyDynamicDNS and ModifyRecord.
      {R"({"Response":{"RequestId":"b3e412d3-0eeb-4b05-815c-86763b9d72aa","RecordId":15690732}})",
       true, "b3e412d3-0eeb-4b05-815c-86763b9d72aa error{,} 15690732"},
      {R"({"Response":{"Error":{"Code":"InvalidParameter.RecordIdInvalid",
           "Message":"record id invalid"},"RequestId":"r"}})",
       true, "r error{InvalidParameter.RecordIdInvalid,record id invalid} -"},
      {R"({"response":{"recordid":0,"Record":{"RecordId":5}}})", true, " error{,} 0"},
      {R"({"Response":null})", true, " error{,} -"},
      {R"({"Response":{"RecordId":"162"}})", false, " error{,} -"},
      {R"({"Response":{"RecordId":162,"Error":{"Code":1}}})", false, " error{,} 162"},
      {R"({"Response":{"RecordId":162}}})", false, "untouched error{,} -"},
      {"<html></html>", false, "untouched error{,} -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    Api3ModifyReply reply;
    reply.RequestId = "untouched";
    const auto status = DecodeApi3ModifyReplyInto(c.body, reply);
    EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().text);
    EXPECT_EQ(Show(reply), c.want);
  }
}

TEST(ClassifyApi3ErrorTest, Table) {
  const struct {
    std::string code;
    Api3ErrorClass want;
  } cases[] = {
      {"", Api3ErrorClass::kNone},
      {"AuthFailure.SignatureExpire", Api3ErrorClass::kSignatureExpire},
      {"AuthFailure", Api3ErrorClass::kHold},
      {"AuthFailure.SignatureFailure", Api3ErrorClass::kHold},
      {"AuthFailure.SecretIdNotFound", Api3ErrorClass::kHold},
      {"AuthFailure.InvalidSecretId", Api3ErrorClass::kHold},
      {"AuthFailure.UnauthorizedOperation", Api3ErrorClass::kHold},
      {"AuthFailure.SignatureExpire.Extra", Api3ErrorClass::kHold},
      {"UnauthorizedOperation", Api3ErrorClass::kHold},
      {"UnauthorizedOperation.DomainNotYours", Api3ErrorClass::kHold},
      {"RequestLimitExceeded", Api3ErrorClass::kHold},
      {"RequestLimitExceeded.GlobalRegionUinLimitExceeded", Api3ErrorClass::kHold},
      {"ResourceNotFound.NoDataOfRecord", Api3ErrorClass::kRecordNotFound},
      // Byte for byte: other cases and longer names are other codes.
      {"authfailure.signatureexpire", Api3ErrorClass::kOther},
      {"AuthFailure.signatureExpire", Api3ErrorClass::kHold},
      {"AuthFailureX", Api3ErrorClass::kOther},
      {"UnauthorizedOperations", Api3ErrorClass::kOther},
      {"RequestLimitExceededX.Y", Api3ErrorClass::kOther},
      {"ResourceNotFound.NoDataOfRecords", Api3ErrorClass::kOther},
      {"ResourceNotFound", Api3ErrorClass::kOther},
      {"ResourceNotFound.NoDataOfDomain", Api3ErrorClass::kOther},
      {"InvalidParameter.RecordIdInvalid", Api3ErrorClass::kOther},
      {"InternalError", Api3ErrorClass::kOther},
      {" AuthFailure", Api3ErrorClass::kOther},
      {"-1", Api3ErrorClass::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code: " + c.code);
    EXPECT_EQ(ClassifyApi3Error(c.code), c.want);
  }
}

}  // namespace
}  // namespace vexal
