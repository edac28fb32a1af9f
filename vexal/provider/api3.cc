/*
 * Sends signed JSON requests to DNSPod and turns the replies into listings, status values or new
 * record ids. List, Set and Create each build a payload and a decoder that fills their own reply
 * object, then hand both to exchange. exchange asks the gate for admission, signs with the kept
 * clock offset, sends, classifies the reply and reports a verdict to the gate. The clock offset
 * and the gate are shared by the calls on one client, so a refusal met by one request affects the
 * others.
 */
#include "vexal/provider/api3.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "vexal/provider/api3_reply.h"
#include "vexal/http_date.h"
#include "vexal/json_writer.h"

namespace vexal {
namespace {

// The Host header of `url`: what lies between "://" and the path.
std::string HostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The numeric id and TTL become decimal text because Set reads them back with DecimalNumber. A
// number absent from the reply leaves its field at the default instead of becoming "0".
Record InfoOf(Api3Record&& r) {
  Record info;
  if (r.RecordId) info.Id = std::to_string(*r.RecordId);
  if (r.TTL) info.Ttl = std::to_string(*r.TTL);
  info.Value = std::move(r.Value);
  info.Name = std::move(r.Name);
  info.Line = std::move(r.Line);
  info.Type = std::move(r.Type);
  return info;
}

}  // namespace

std::string ClockOffsetLine(int64_t offset) {
  const bool behind = offset > 0;
  // Negating in unsigned arithmetic keeps the most negative offset from overflowing: -7 gives 7.
  const uint64_t seconds = behind ? static_cast<uint64_t>(offset)
                                  : uint64_t{0} - static_cast<uint64_t>(offset);
  return std::string("本地时钟比DNSPod") + (behind ? "慢" : "快") + std::to_string(seconds) +
         "秒，此后按DNSPod的时间签名请求\n";
}

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Api3Client::Api3Client(std::string_view secret_id, std::string_view secret_key,
                       HttpClient& http, std::string endpoint, Logger& logger, Clock& clock,
                       std::function<int64_t()> now, std::shared_ptr<RefusalLedger> refusals)
    : signer_(secret_id, secret_key),
      http_(http),
      url_(endpoint + "/"),
      host_(HostOf(endpoint)),
      logger_(logger),
      now_(std::move(now)),
      gate_(clock, std::move(refusals)) {}

int64_t Api3Client::ClockOffset() const { return keptOffset().seconds; }

// Both values are read under one lock so that they belong together. A count read later could match
// a newer offset, and learnOffset would then let a stale measurement replace it.
Api3Client::KeptOffset Api3Client::keptOffset() const {
  MutexLock lock(clock_mu_);
  return KeptOffset{offset_, offset_changes_};
}

bool Api3Client::learnOffset(int64_t measured, const KeptOffset& signed_with) {
  MutexLock lock(clock_mu_);
  // Suppose two requests are signed at count 0 and the first refusal stores 400, making the count
  // 1. The second refusal still carries 0 and stops here, and its retry picks up the 400.
  if (offset_changes_ != signed_with.changes) return false;
  // The bounds are inclusive: with 0 kept, a measured 5 is dropped and 6 is stored.
  if (measured >= offset_ - kOffsetSlack && measured <= offset_ + kOffsetSlack) return false;
  offset_ = measured;
  ++offset_changes_;
  return true;
}

std::string Api3Client::ListingKey(const std::string& zone, const std::string& name,
                                   RecordType type) const {
  // Adding the character '\0' puts a real NUL in the key, so zone "a" with name "bc" cannot
  // collide with zone "ab" and name "c".
  return zone + '\0' + name + '\0' + RecordTypeName(type);
}

ProviderStatus Api3Client::exchange(std::string_view action, const std::string& payload,
                                  const Decoder& decode, const std::string& failure,
                                  bool& not_found) {
  // One admission covers both attempts, so the second signature does not ask the gate again. The
  // returns inside the loop come before Leave and so give no verdict.
  Admission admitted = gate_.Admit();
  if (!admitted) return OnHoldFailure();
  const Tc3Request request{host_, std::string(kDnspodService), std::string(action),
                           std::string(kDnspodVersion), payload};
  Decoded decoded;
  Api3ErrorClass kind = Api3ErrorClass::kNone;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read anew on each pass, so that the second signature uses an offset just learned here or by
    // another request.
    const KeptOffset kept = keptOffset();
    const Result<std::vector<HttpHeader>> headers =
        signer_.Headers(request, now_() + kept.seconds);
    if (!headers) return ProviderFailure(FailureKind::kAnswered, headers.error().text);
    Result<HttpReply> reply = http_.PostWithHeaders(url_, *headers, payload, kApiReplyLimit);
    if (!reply) {
      const FailureKind not_answered = TransportFailureKind(reply.error());
      return ProviderFailure(not_answered, std::move(reply.error().text));
    }
    decoded = decode(reply->body);
    kind = ClassifyApi3Error(decoded.code);
    // A second time stamp refusal leaves the loop with its kind unchanged and becomes a hold
    // below.
    if (kind != Api3ErrorClass::kSignatureExpire || attempt > 0) break;
    // The provider's clock, from its reply: sign again with it, or with
    // what the kept offset has become meanwhile.
    const std::optional<int64_t> provider = ParseHttpDate(reply->date);
    if (!provider) break;
    // Measured against the raw local clock, not the corrected one, so the result replaces the kept
    // offset and is not added to it. Provider time 1000 and local time 700 give 300.
    const int64_t offset = *provider - now_();
    if (learnOffset(offset, kept)) logger_.Print(ClockOffsetLine(offset));
  }
  RequestGate::Reply verdict = RequestGate::Reply::kOther;
  // The refusal is tested before decoded.status, so an error code that was read still causes a
  // hold when another field had the wrong type. A missing record counts as success for the gate,
  // since the provider answered the request itself.
  if (kind == Api3ErrorClass::kHold || kind == Api3ErrorClass::kSignatureExpire) {
    verdict = RequestGate::Reply::kHold;
  } else if (decoded.status && (kind == Api3ErrorClass::kRecordNotFound ||
                                 (kind == Api3ErrorClass::kNone && decoded.confirmed))) {
    verdict = RequestGate::Reply::kSuccess;
  }
  std::optional<HoldStart> hold = admitted.Leave(verdict, decoded.code);
  if (verdict == RequestGate::Reply::kHold) {
    return ProviderFailure(FailureKind::kRefused,
                           decoded.message.empty() ? decoded.code : decoded.message,
                           std::move(hold));
  }
  // An undecodable reply can have an empty code, which classifies as kNone, so its status must be
  // checked before the kinds are.
  if (!decoded.status) {
    return ProviderFailure(FailureKind::kAnswered, std::move(decoded.status.error().text));
  }
  if (kind == Api3ErrorClass::kRecordNotFound) {
    not_found = true;
    return {};
  }
  if (kind != Api3ErrorClass::kNone) {
    return ProviderFailure(FailureKind::kAnswered,
                           failure.empty() ? std::move(decoded.message) : failure);
  }
  if (!decoded.confirmed) {
    return ProviderFailure(FailureKind::kAnswered, std::move(decoded.confirmed.error().text));
  }
  return {};
}

ListingResult Api3Client::List(const std::string& zone, const std::string& name,
                               RecordType type) {
  std::vector<Record> records;
  // Only later pages send Offset, and it is the number of records received, not a multiple of the
  // page size. After 100 of 250 records the next request starts at 100, whatever size the first
  // reply chose.
  for (int page = 0; page < kMaxListPages; ++page) {
    JsonObjectWriter body;
    body.Add("Domain", zone);
    body.Add("Subdomain", name);
    body.Add("RecordType", RecordTypeName(type));
    if (page > 0) {
      body.Add("Offset", records.size());
      body.Add("Limit", kListPage);
    }
    const std::optional<std::string> payload = body.Text();
    if (!payload) {
      return std::unexpected(
          ProviderFailure(FailureKind::kAnswered, "a name that is not UTF-8").error());
    }
    Api3RecordList list;
    // Decoding comes first because the code, message and confirmation are read from the list it
    // fills. The list is captured by reference and lives until exchange returns.
    const Decoder decode = [&list](std::string_view reply) {
      Status status = DecodeApi3RecordListInto(reply, list);
      return Decoded{std::move(status), list.Error.Code, list.Error.Message, Api3Confirms(list)};
    };
    bool none = false;
    if (ProviderStatus s = exchange("DescribeRecordList", *payload, decode, "", none); !s) {
      return std::unexpected(std::move(s.error()));
    }
    // An empty page must end the loop even when the total promises more: the offset would not
    // advance and the same page would be asked for again.
    if (none || list.RecordList.empty()) break;
    const std::optional<uint64_t> total = list.RecordCountInfo.TotalCount;
    // Room for every page at once (see DNSPod::GetRecordList).
    if (page == 0 && total && *total > list.RecordList.size()) {
      // The total comes from the reply, so it is capped at what the page limit allows before
      // memory is reserved for it.
      records.reserve(static_cast<size_t>(
          std::min<uint64_t>(*total, uint64_t{kMaxListPages} * kListPage)));
    }
    for (Api3Record& r : list.RecordList) records.push_back(InfoOf(std::move(r)));
    // Without a total, the first page is taken as the whole listing.
    if (!total || records.size() >= *total) break;
  }
  return std::make_shared<const Listing>(std::move(records));
}

ProviderStatus Api3Client::Set(const std::string& zone, const Record& record,
                             const std::string& name, const std::string& value, RecordType) {
  // A record that already holds the value succeeds without a request, so neither the gate nor a
  // hold is consulted.
  if (record.Value == value) return {};
  const std::optional<uint64_t> id = DecimalNumber(record.Id);
  if (!id) return ProviderFailure(FailureKind::kAnswered, "record not found");
  // ModifyDynamicDNS changes the value alone: it takes no status and no
  // weight, and keeps the record's own (a disabled record stays disabled,
  // a weight stays). Unlike the form API's Record.Modify, it need not be
  // sent them.
  JsonObjectWriter body;
  body.Add("Domain", zone);
  body.Add("SubDomain", name);
  body.Add("RecordId", *id);
  body.Add("RecordLine", record.Line);
  body.Add("Value", value);
  if (const std::optional<uint64_t> ttl = DecimalNumber(record.Ttl)) body.Add("Ttl", *ttl);
  const std::optional<std::string> payload = body.Text();
  if (!payload) return ProviderFailure(FailureKind::kAnswered, "a name that is not UTF-8");
  Api3ModifyReply reply;
  const Decoder decode = [&reply, &id](std::string_view text) {
    Status status = DecodeApi3ModifyReplyInto(text, reply);
    return Decoded{std::move(status), reply.Error.Code, reply.Error.Message,
                   Api3Confirms(reply, *id)};
  };
  bool none = false;
  ProviderStatus status = exchange("ModifyDynamicDNS", *payload, decode, "update record error", none);
  // exchange reports a missing record as success with none set. For a change that means nothing
  // was updated, so it is turned into a failure here.
  if (status && none) return ProviderFailure(FailureKind::kAnswered, "update record error");
  return status;
}

CreateResult Api3Client::Create(const std::string& zone, const std::string& name,
                                RecordType type, const std::string& line,
                                const std::string& value) {
  JsonObjectWriter body;
  body.Add("Domain", zone);
  body.Add("SubDomain", name);
  body.Add("RecordType", RecordTypeName(type));
  body.Add("RecordLine", line);
  body.Add("Value", value);
  const std::optional<std::string> payload = body.Text();
  if (!payload) {
    return std::unexpected(
        ProviderFailure(FailureKind::kAnswered, "a name that is not UTF-8").error());
  }
  Api3CreateReply reply;
  const Decoder decode = [&reply](std::string_view text) {
    Status status = DecodeApi3CreateReplyInto(text, reply);
    return Decoded{std::move(status), reply.Error.Code, reply.Error.Message,
                   Api3Confirms(reply)};
  };
  bool none = false;
  ProviderStatus status = exchange("CreateRecord", *payload, decode, "create record error", none);
  if (!status) return std::unexpected(std::move(status.error()));
  // A missing-record answer skips the confirmation check in exchange, so the id has to be tested
  // before it is dereferenced below.
  if (none || !reply.RecordId) {
    return std::unexpected(
        ProviderFailure(FailureKind::kAnswered, "create record error").error());
  }
  return std::to_string(*reply.RecordId);
}

}  // namespace vexal
