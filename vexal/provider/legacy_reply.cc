#include "vexal/provider/legacy_reply.h"

#include <utility>

#include "vexal/json_reader.h"
#include "vexal/provider/gate.h"

namespace vexal {
namespace {

using json::Field;

// The replies' schema.
constexpr json::Member kStatusMembers[] = {
    Field<&ReplyStatus::Code>("code", json::kText),
    Field<&ReplyStatus::Message>("message", json::kText),
    Field<&ReplyStatus::CreatedAt>("created_at", json::kText),
};
constexpr json::Node kStatus = json::ObjectNode<ReplyStatus>(kStatusMembers);

constexpr json::Member kInfoMembers[] = {
    Field<&ListInfo::RecordTotal>("record_total", json::kHint),
};
constexpr json::Node kInfo = json::HintObjectNode<ListInfo>(kInfoMembers);

// The fields no code reads are checked (a wrong type fails the reply, as
// ever) and dropped.
constexpr json::Member kRecordMembers[] = {
    Field<&Record::Id>("id", json::kText),
    Field<&Record::Ttl>("ttl", json::kText),
    Field<&Record::Value>("value", json::kText),
    Field<&Record::Enabled>("enabled", json::kText),
    json::Checked("status", json::kText),
    json::Checked("updated_on", json::kText),
    Field<&Record::Name>("name", json::kText),
    Field<&Record::Line>("line", json::kText),
    json::Checked("line_id", json::kText),
    Field<&Record::Type>("type", json::kText),
    json::Checked("monitor_status", json::kText),
    json::Checked("remark", json::kText),
    json::Checked("use_aqb", json::kText),
    json::Checked("mx", json::kText),
    // A weight is listed as a number, as text, or as null when the record
    // has none; it is read leniently, as the counts are, so an odd weight
    // never fails the listing.
    Field<&Record::Weight>("weight", json::kHint),
};
constexpr json::Node kRecord = json::ObjectNode<Record>(kRecordMembers);
// A reply holds at most kListPage records: past that, the reading stops
// with an error, so that a peer cannot make a small body into millions of
// records.
constexpr json::Node kRecords = json::ArrayNode<Record>(kRecord, kListPage);

constexpr json::Member kListMembers[] = {
    Field<&RecordList::Status>("status", kStatus),
    Field<&RecordList::Info>("info", kInfo),
    Field<&RecordList::Records>("records", kRecords),
};
constexpr json::Node kList = json::ObjectNode<RecordList>(kListMembers);

constexpr json::Member kDdnsStatusMembers[] = {
    Field<&DdnsStatus::Code>("code", json::kText),
};
constexpr json::Node kDdnsStatus = json::ObjectNode<DdnsStatus>(kDdnsStatusMembers);
constexpr json::Member kDdnsMembers[] = {
    Field<&DdnsReply::Status>("status", kDdnsStatus),
};
constexpr json::Node kDdns = json::ObjectNode<DdnsReply>(kDdnsMembers);

constexpr json::Member kCreatedMembers[] = {
    Field<&CreatedRecord::Id>("id", json::kHint),
};
constexpr json::Node kCreated = json::ObjectNode<CreatedRecord>(kCreatedMembers);
constexpr json::Member kCreateMembers[] = {
    Field<&CreateReply::Status>("status", kDdnsStatus),
    Field<&CreateReply::Record>("record", kCreated),
};
constexpr json::Node kCreate = json::ObjectNode<CreateReply>(kCreateMembers);

}  // namespace

Status DecodeRecordListInto(std::string_view body, RecordList& out) {
  return json::DecodeInto(body, kList, out);
}

Status DecodeDdnsReplyInto(std::string_view body, DdnsReply& out) {
  return json::DecodeInto(body, kDdns, out);
}

Status DecodeCreateReplyInto(std::string_view body, CreateReply& out) {
  return json::DecodeInto(body, kCreate, out);
}

Result<RecordList> DecodeRecordList(std::string_view body) {
  RecordList list;
  if (auto s = DecodeRecordListInto(body, list); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return list;
}

Result<DdnsReply> DecodeDdnsReply(std::string_view body) {
  DdnsReply reply;
  if (auto s = DecodeDdnsReplyInto(body, reply); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return reply;
}

Result<CreateReply> DecodeCreateReply(std::string_view body) {
  CreateReply reply;
  if (auto s = DecodeCreateReplyInto(body, reply); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return reply;
}

}  // namespace vexal
