// The replies of DNSPod's current API (Tencent Cloud API 3.0, version
// 2021-03-23) that the client reads, and what an error code in them means
// for the client.
//
// Every reply is one object under "Response". A refused call carries
// Response.Error {Code, Message} in place of the action's fields; every
// reply carries Response.RequestId. The provider answers with HTTP status
// 200 either way.
//
//   DescribeRecordList  {"Response": {"RequestId": "...",
//                          "RecordCountInfo": {"SubdomainCount": 2,
//                            "TotalCount": 2, "ListCount": 2},
//                          "RecordList": [{"RecordId": 556507778,
//                            "Value": "192.0.2.1", "Status": "ENABLE",
//                            "UpdatedOn": "2021-03-28 11:27:09",
//                            "Name": "www", "Line": "默认", "LineId": "0",
//                            "Type": "A", "Weight": null,
//                            "MonitorStatus": "", "Remark": "",
//                            "TTL": 600, "MX": 0, "DefaultNS": false}, ...]}}
//   ModifyDynamicDNS,   {"Response": {"RequestId": "...", "RecordId": 162}}
//   ModifyRecord,
//   CreateRecord        (its RecordId the new record's)
//   an error            {"Response": {"Error": {"Code":
//                          "AuthFailure.SignatureFailure", "Message": "..."},
//                          "RequestId": "..."}}
//
// The fields below are the ones read; every other key is skipped, whatever
// its value. Decoding follows the rules of vexal/json_reader.h (keys
// without regard to case, later duplicates win, null empties, a value of
// the wrong type empties its field and fails the call at the end with a
// type error naming it, no depth limit but memory).
#ifndef VEXAL_PROVIDER_API3_REPLY_H_
#define VEXAL_PROVIDER_API3_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"

namespace vexal {

// Response.Error. A reply is an error reply when Code is not empty.
struct Api3Error {
  std::string Code;     // "Code", e.g. "AuthFailure.SignatureExpire"
  std::string Message;  // "Message"
};

// Response.RecordCountInfo of DescribeRecordList.
struct Api3RecordCount {
  std::optional<uint64_t> SubdomainCount;  // "SubdomainCount"
  std::optional<uint64_t> TotalCount;      // "TotalCount": all that match
  std::optional<uint64_t> ListCount;       // "ListCount": in this reply
};

// One element of Response.RecordList. Numbers are JSON numbers; text
// fields are JSON strings.
struct Api3Record {
  std::optional<uint64_t> RecordId;  // "RecordId"
  std::string Name;                  // "Name": the host part, "@" for the zone
  std::string Type;                  // "Type": "A", "AAAA", ...
  std::string Value;                 // "Value"
  std::string Line;                  // "Line": the line's name, "默认"
  std::string LineId;                // "LineId": "0" for the default line
  std::optional<uint64_t> TTL;       // "TTL"
  std::string Status;                // "Status": "ENABLE" or "DISABLE"
};

// The most records one DescribeRecordList reply may hold: its Limit is at
// most 3000. A reply with more fails to decode ("json: more than 3000
// elements at ..."), as a syntax error does, read no further.
inline constexpr size_t kApi3RecordsPerReply = 3000;

// The Response of DescribeRecordList.
struct Api3RecordList {
  std::string RequestId;               // "RequestId"
  Api3Error Error;                     // "Error"
  Api3RecordCount RecordCountInfo;     // "RecordCountInfo"
  std::vector<Api3Record> RecordList;  // "RecordList"
};

// The Response of ModifyDynamicDNS and of ModifyRecord.
struct Api3ModifyReply {
  std::string RequestId;             // "RequestId"
  Api3Error Error;                   // "Error"
  std::optional<uint64_t> RecordId;  // "RecordId": the record changed
};

// The Response of CreateRecord.
struct Api3CreateReply {
  std::string RequestId;             // "RequestId"
  Api3Error Error;                   // "Error"
  std::optional<uint64_t> RecordId;  // "RecordId": the record made
};

// Decode a reply body (the whole {"Response": ...} object) into the
// Response's fields. A missing or null "Response" gives empty fields. On
// success or a type error `out` receives the decoded value (mismatched
// fields empty) and the type error is returned; on a syntax error `out` is
// left as it was. Never throws.
Status DecodeApi3RecordListInto(std::string_view body, Api3RecordList& out);
Status DecodeApi3ModifyReplyInto(std::string_view body, Api3ModifyReply& out);
Status DecodeApi3CreateReplyInto(std::string_view body, Api3CreateReply& out);

// Whether a reply that decoded, and whose Error has no Code, confirms what
// was asked. Only a reply that carries a RequestId and no Error at all (no
// Message either) does; a change's reply also only when its RecordId, where
// it names one, is `record_id`, the record that was to change; a create's
// reply only when it names the record made (a RecordId). So a body of
// "{}", one without "Response", or one with an empty RequestId confirms
// nothing. Every reply the client takes for a success is judged by these
// (the listing's pages included); on failure, the reason.
Status Api3Confirms(const Api3RecordList& reply);
Status Api3Confirms(const Api3ModifyReply& reply, uint64_t record_id);
Status Api3Confirms(const Api3CreateReply& reply);

// What an error code means for the client.
enum class Api3ErrorClass {
  kNone,             // "": no error
  // AuthFailure.SignatureExpire: the request's time stamp is more than
  // five minutes off the provider's clock. The request was not carried
  // out; signed again with the provider's time (its reply's Date header),
  // it may be.
  kSignatureExpire,
  // Any further request would be refused alike, so the client holds off:
  // AuthFailure and every AuthFailure.* but SignatureExpire (unknown or
  // disabled SecretId, bad signature, unauthorized token, ...),
  // UnauthorizedOperation and UnauthorizedOperation.* (the key may not use
  // the API, or this domain), RequestLimitExceeded and
  // RequestLimitExceeded.* (over the rate limit).
  kHold,
  // ResourceNotFound.NoDataOfRecord: no record matches the listing's
  // filters (DescribeRecordList answers an empty match so).
  kRecordNotFound,
  kOther,  // any other code: this request failed
};

// The class of `code`, matched byte for byte (codes are case-sensitive); a
// family ("AuthFailure") matches itself and its codes ("AuthFailure.X"),
// not a longer name ("AuthFailureX").
Api3ErrorClass ClassifyApi3Error(std::string_view code);

}  // namespace vexal

#endif  // VEXAL_PROVIDER_API3_REPLY_H_
