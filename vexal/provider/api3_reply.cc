/*
 * Decodes the JSON replies of the DNSPod API into structs, and judges whether a reply confirms its
 * request and what its error code means. Constant tables tie JSON keys to struct members and are
 * built from the inside out, each node using those declared above it. One template runs the
 * decoder for the three reply types. Confirmation and classification work on the filled structs or
 * their codes, so decoding has to come first.
 */
#include "vexal/provider/api3_reply.h"

#include <string>

#include "vexal/json_reader.h"

namespace vexal {
namespace {

using json::Field;

// Shared by the three replies, so an error reads the same whichever action was refused.
constexpr json::Member kErrorMembers[] = {
    Field<&Api3Error::Code>("Code", json::kText),
    Field<&Api3Error::Message>("Message", json::kText),
};
constexpr json::Node kError = json::ObjectNode<Api3Error>(kErrorMembers);

// Of these counts, only TotalCount steers the paging in Api3Client::List.
constexpr json::Member kCountMembers[] = {
    Field<&Api3RecordCount::SubdomainCount>("SubdomainCount", json::kCount),
    Field<&Api3RecordCount::TotalCount>("TotalCount", json::kCount),
    Field<&Api3RecordCount::ListCount>("ListCount", json::kCount),
};
constexpr json::Node kCount = json::ObjectNode<Api3RecordCount>(kCountMembers);

// Each key is paired with the kind of value expected: ids and TTLs are numbers here and become
// text only in InfoOf, which does not carry over LineId or Status.
constexpr json::Member kRecordMembers[] = {
    Field<&Api3Record::RecordId>("RecordId", json::kCount),
    Field<&Api3Record::Name>("Name", json::kText),
    Field<&Api3Record::Type>("Type", json::kText),
    Field<&Api3Record::Value>("Value", json::kText),
    Field<&Api3Record::Line>("Line", json::kText),
    Field<&Api3Record::LineId>("LineId", json::kText),
    Field<&Api3Record::TTL>("TTL", json::kCount),
    Field<&Api3Record::Status>("Status", json::kText),
};
constexpr json::Node kRecord = json::ObjectNode<Api3Record>(kRecordMembers);
// A reply holds at most kApi3RecordsPerReply records.
constexpr json::Node kRecords = json::ArrayNode<Api3Record>(kRecord, kApi3RecordsPerReply);

// Error sits beside the data members, so a single decode serves both a listing and a refusal.
constexpr json::Member kListMembers[] = {
    Field<&Api3RecordList::RequestId>("RequestId", json::kText),
    Field<&Api3RecordList::Error>("Error", kError),
    Field<&Api3RecordList::RecordCountInfo>("RecordCountInfo", kCount),
    Field<&Api3RecordList::RecordList>("RecordList", kRecords),
};
constexpr json::Node kList = json::ObjectNode<Api3RecordList>(kListMembers);

constexpr json::Member kModifyMembers[] = {
    Field<&Api3ModifyReply::RequestId>("RequestId", json::kText),
    Field<&Api3ModifyReply::Error>("Error", kError),
    Field<&Api3ModifyReply::RecordId>("RecordId", json::kCount),
};
constexpr json::Node kModify = json::ObjectNode<Api3ModifyReply>(kModifyMembers);

// The same shape as the change reply, but Api3Confirms insists on RecordId here and accepts its
// absence there.
constexpr json::Member kCreateMembers[] = {
    Field<&Api3CreateReply::RequestId>("RequestId", json::kText),
    Field<&Api3CreateReply::Error>("Error", kError),
    Field<&Api3CreateReply::RecordId>("RecordId", json::kCount),
};
constexpr json::Node kCreate = json::ObjectNode<Api3CreateReply>(kCreateMembers);

// The bodies: {"Response": <the Response>}.
struct ListBody {
  // A body without "Response" leaves this member empty, and Confirms then rejects it for want of a
  // RequestId.
  Api3RecordList Response;
};
constexpr json::Member kListBodyMembers[] = {
    Field<&ListBody::Response>("Response", kList)};
constexpr json::Node kListBody = json::ObjectNode<ListBody>(kListBodyMembers);

struct ModifyBody {
  Api3ModifyReply Response;
};
constexpr json::Member kModifyBodyMembers[] = {
    Field<&ModifyBody::Response>("Response", kModify)};
constexpr json::Node kModifyBody = json::ObjectNode<ModifyBody>(kModifyBodyMembers);

struct CreateBody {
  Api3CreateReply Response;
};
constexpr json::Member kCreateBodyMembers[] = {
    Field<&CreateBody::Response>("Response", kCreate)};
constexpr json::Node kCreateBody = json::ObjectNode<CreateBody>(kCreateBodyMembers);

// Decodes into a fresh Body and moves its Response out, so fields from an earlier reply are
// replaced, not merged. `node` must be the one built for Body. A syntax error returns before `out`
// is touched.
template <typename Body, typename T>
Status DecodeResponse(std::string_view body, const json::Node& node, T& out) {
  Body decoded{};
  json::DecodeErrors errors = json::Decode(body, node, &decoded);
  if (errors.syntax) return std::unexpected(std::move(*errors.syntax));
  // Moved before the type error is returned, so that the caller can still read the error code when
  // some other field had the wrong type. exchange relies on this to recognise a refusal.
  out = std::move(decoded.Response);
  if (errors.type) return std::unexpected(std::move(*errors.type));
  return {};
}

// Whether `code` is `family` or one of its codes ("family.X").
bool InFamily(std::string_view code, std::string_view family) {
  // For the family "AuthFailure", of 11 characters, "AuthFailure.X" matches through the '.' at
  // index 11, while "AuthFailureX" does not. The size comparison comes first and keeps that index
  // in range.
  return code.starts_with(family) &&
         (code.size() == family.size() || code[family.size()] == '.');
}

// The part of the rule that every reply shares.
Status Confirms(const std::string& request_id, const Api3Error& error) {
  // The code is tested first as the most telling. A message alone must fail too, because
  // ClassifyApi3Error sees only the empty code and returns kNone.
  if (!error.Code.empty()) return Fail("reply with Error " + error.Code);
  if (!error.Message.empty()) return Fail("reply with an Error that has no Code");
  if (request_id.empty()) return Fail("reply without a RequestId");
  return {};
}

}  // namespace

Status Api3Confirms(const Api3RecordList& reply) {
  return Confirms(reply.RequestId, reply.Error);
}

Status Api3Confirms(const Api3ModifyReply& reply, uint64_t record_id) {
  if (Status s = Confirms(reply.RequestId, reply.Error); !s) return s;
  // An absent id is accepted, but a different one fails: asking for record 9 and getting 7 gives
  // "reply for record 7, not 9".
  if (reply.RecordId && *reply.RecordId != record_id) {
    return Fail("reply for record " + std::to_string(*reply.RecordId) + ", not " +
                std::to_string(record_id));
  }
  return {};
}

Status Api3Confirms(const Api3CreateReply& reply) {
  if (Status s = Confirms(reply.RequestId, reply.Error); !s) return s;
  // Required because Api3Client::Create returns this id to its caller.
  if (!reply.RecordId) return Fail("reply without the RecordId made");
  return {};
}

Status DecodeApi3CreateReplyInto(std::string_view body, Api3CreateReply& out) {
  return DecodeResponse<CreateBody>(body, kCreateBody, out);
}

Status DecodeApi3RecordListInto(std::string_view body, Api3RecordList& out) {
  return DecodeResponse<ListBody>(body, kListBody, out);
}

Status DecodeApi3ModifyReplyInto(std::string_view body, Api3ModifyReply& out) {
  return DecodeResponse<ModifyBody>(body, kModifyBody, out);
}

Api3ErrorClass ClassifyApi3Error(std::string_view code) {
  if (code.empty()) return Api3ErrorClass::kNone;
  // Must precede the family test, which this code would also match: as kHold it would never be
  // signed again with a corrected clock.
  if (code == "AuthFailure.SignatureExpire") {
    return Api3ErrorClass::kSignatureExpire;
  }
  if (InFamily(code, "AuthFailure") || InFamily(code, "UnauthorizedOperation") ||
      InFamily(code, "RequestLimitExceeded")) {
    return Api3ErrorClass::kHold;
  }
  // Compared whole, so other ResourceNotFound codes fall through to kOther and fail the call
  // instead of reading as an empty listing.
  if (code == "ResourceNotFound.NoDataOfRecord") {
    return Api3ErrorClass::kRecordNotFound;
  }
  return Api3ErrorClass::kOther;
}

}  // namespace vexal
