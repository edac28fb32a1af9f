// The replies of DNSPod's legacy form API that the client reads:
// Record.List, Record.Ddns or Record.Modify, and Record.Create, read by the
// schema reader (vexal/json_reader.h).
#ifndef VEXAL_PROVIDER_LEGACY_REPLY_H_
#define VEXAL_PROVIDER_LEGACY_REPLY_H_

#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"
#include "vexal/provider/provider.h"

namespace vexal {

struct ReplyStatus {
  std::string Code;       // "code"
  std::string Message;    // "message"
  std::string CreatedAt;  // "created_at"
};

// The counts of a Record.List reply ("info"), read leniently: a count may
// be text or a number, and a value of any other type is passed over, never
// a type error (they only say whether more pages follow).
struct ListInfo {
  std::string RecordTotal;  // "record_total": the records of the zone
};

// The decoded reply of Record.List.
struct RecordList {
  ReplyStatus Status;               // "status"
  ListInfo Info;                    // "info"
  std::vector<Record> Records;  // "records"
};

// The decoded reply of Record.Ddns, and of Record.Modify: only status.code
// is read.
struct DdnsStatus {
  std::string Code;  // "code"
};
struct DdnsReply {
  DdnsStatus Status;  // "status"
};

// The decoded reply of Record.Create: status.code and the new record's id,
//   {"status": {"code": "1", ...}, "record": {"id": "16894439",
//    "name": "home", "status": "enable"}}
// The id is read as a count is (text or a non-negative integer, as decimal
// text; any other value passed over): DNSPod has sent it both ways.
struct CreatedRecord {
  std::string Id;  // "id"
};
struct CreateReply {
  DdnsStatus Status;      // "status"
  CreatedRecord Record;   // "record"
};

// Decode a reply body. The body must be exactly one JSON value with optional
// white space around it (a byte-order mark is not white space); otherwise
// the call fails with the reader's syntax error; so it does, read no
// further, at the element past kListPage in "records". Keys match a field's key
// exactly, else under Unicode simple case folding; unknown keys are skipped
// with their values at any depth. Every occurrence of a key is applied in
// order, so a later duplicate replaces an earlier one: a string sets a text
// field; null empties the field (a text, the status, the record list, or a
// records element, which stays in the list with empty fields); a value of
// the wrong type empties the field too, decoding goes on, and the call fails
// at the end with a type error naming the first mismatch. A missing or null
// "records" gives an empty list. A record's "weight" is read as the counts
// are: text or a non-negative integer (as decimal text), any other value
// passed over, never a type error. Never throws; nesting depth is bounded
// only by memory (the parser and the handler keep explicit stacks).
Result<RecordList> DecodeRecordList(std::string_view body);
Result<DdnsReply> DecodeDdnsReply(std::string_view body);
Result<CreateReply> DecodeCreateReply(std::string_view body);

// As above, but on success or a type error `out` receives the decoded value
// (mismatched fields empty); on a syntax error `out` is left as it was.
Status DecodeRecordListInto(std::string_view body, RecordList& out);
Status DecodeDdnsReplyInto(std::string_view body, DdnsReply& out);
Status DecodeCreateReplyInto(std::string_view body, CreateReply& out);

}  // namespace vexal

#endif  // VEXAL_PROVIDER_LEGACY_REPLY_H_
