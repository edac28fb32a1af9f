#include "vexal/provider/legacy.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "vexal/digest.h"

namespace vexal {

bool IsHoldCode(std::string_view code) {
  return std::ranges::find(kHoldCodes, code) != kHoldCodes.end();
}

DNSPod::DNSPod(std::string login_token, HttpClient& http, std::string api_url,
               Clock& clock, std::shared_ptr<RefusalLedger> refusals)
    : login_token_(std::move(login_token)),
      http_(http),
      api_url_(std::move(api_url)),
      gate_(clock, std::move(refusals)) {}

DNSPod::~DNSPod() { Cleanse(login_token_.data(), login_token_.capacity()); }

Form DNSPod::publicRequest() const {
  return Form{{"login_token", {login_token_}}, {"format", {"json"}}};
}

namespace {

// Posts `form` to `url` through the gate and decodes the reply with
// `decode` into `out`, whose status code `code_of` reads; the caller judges
// that code. `hold` receives a hold that this reply began. A reply with a
// type error still carries its code (the reader fills what it can), so a
// hold code in an odd reply is still a refusal; after a syntax error the
// code is empty.
template <typename T, typename Decode, typename CodeOf>
ProviderStatus Exchange(RequestGate& gate, HttpClient& http,
                      const std::string& url, const Form& form, Decode decode,
                      CodeOf code_of, T& out, std::optional<HoldStart>& hold) {
  Admission admitted = gate.Admit();
  if (!admitted) return OnHoldFailure();
  auto body = PostFormRequest(http, url, form, kApiReplyLimit);
  if (!body) {
    const FailureKind kind = TransportFailureKind(body.error());
    return ProviderFailure(kind, std::move(body.error().text));
  }
  T value{};
  Status decoded = decode(*body, value);
  const std::string& code = code_of(value);
  RequestGate::Reply reply = RequestGate::Reply::kOther;
  if (IsHoldCode(code)) {
    reply = RequestGate::Reply::kHold;
  } else if (decoded && code == "1") {
    reply = RequestGate::Reply::kSuccess;
  }
  hold = admitted.Leave(reply, code);
  if (!decoded) {
    return ProviderFailure(reply == RequestGate::Reply::kHold ? FailureKind::kRefused
                                                              : FailureKind::kAnswered,
                           std::move(decoded.error().text), hold);
  }
  out = std::move(value);
  return {};
}

// The status code judged, for a reply that decoded: "1" is success, a hold
// code a refusal (with the hold it began), any other code a failure with
// `text`.
ProviderStatus Judge(const std::string& code, std::string text, std::optional<HoldStart> hold) {
  if (code == "1") return {};
  return ProviderFailure(IsHoldCode(code) ? FailureKind::kRefused : FailureKind::kAnswered,
                         std::move(text), std::move(hold));
}

}  // namespace

ProviderStatus DNSPod::listPage(const Form& form, RecordList& list) {
  std::optional<HoldStart> hold;
  if (auto s = Exchange(gate_, http_, api_url_ + "/Record.List", form,
                        DecodeRecordListInto,
                        [](const RecordList& l) -> const std::string& {
                          return l.Status.Code;
                        },
                        list, hold);
      !s) {
    return s;
  }
  return Judge(list.Status.Code, std::move(list.Status.Message), std::move(hold));
}

ListingResult DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = {domain};
  RecordList list;
  if (auto s = listPage(form, list); !s) return std::unexpected(std::move(s.error()));
  std::vector<Record> records = std::move(list.Records);
  const std::optional<uint64_t> total = DecimalNumber(list.Info.RecordTotal);
  // Room for every page at once: growing the list page by page would hold
  // the old and the new copy of it at each step. At most what the pages
  // can bring, whatever the count says; pages untouched cost nothing.
  if (total && *total > records.size() && !records.empty()) {
    records.reserve(static_cast<size_t>(
        std::min<uint64_t>(*total, uint64_t{kMaxListPages} * kListPage)));
  }
  // A page that adds nothing, the first one included, ends the listing.
  for (int pages = 1; pages < kMaxListPages && total && !records.empty() && records.size() < *total;
       ++pages) {
    form["offset"] = {std::to_string(records.size())};
    form["length"] = {std::to_string(kListPage)};
    RecordList page;
    if (auto s = listPage(form, page); !s) return std::unexpected(std::move(s.error()));
    if (page.Records.empty()) break;
    records.insert(records.end(), std::make_move_iterator(page.Records.begin()),
                   std::make_move_iterator(page.Records.end()));
  }
  return std::make_shared<const Listing>(std::move(records));
}

std::string DNSPod::ListingKey(const std::string& zone, const std::string&, RecordType) const {
  return zone;
}

ListingResult DNSPod::List(const std::string& zone, const std::string&, RecordType) {
  return GetRecordList(zone);
}

ProviderStatus DNSPod::SetDdnsRecord(const std::string& domain,
                                   const std::string& sub_domain,
                                   const std::string& value, RecordType type) {
  BringResult brought = PassListings(*this).Bring(domain, sub_domain, value, type);
  if (!brought) return std::unexpected(std::move(brought.error()));
  return {};
}

ProviderStatus DNSPod::Set(const std::string& zone, const Record& record,
                         const std::string& name, const std::string& value, RecordType type) {
  if (record.Value == value) return {};
  Form form = publicRequest();
  form["domain"] = {zone};
  form["record_id"] = {record.Id};
  form["sub_domain"] = {name};
  form["record_line"] = {record.Line};
  form["value"] = {value};
  std::string action = "/Record.Ddns";
  if (type == RecordType::kAAAA) {
    action = "/Record.Modify";
    form["record_type"] = {std::string(RecordTypeName(type))};
    if (!record.Ttl.empty()) form["ttl"] = {record.Ttl};
    // Not sent, the status would become "enable" (a record its owner
    // disabled would come back) and the weight would be cleared.
    form["status"] = {record.Enabled == "0" ? "disable" : "enable"};
    if (!record.Weight.empty()) form["weight"] = {record.Weight};
  }
  DdnsReply reply;
  std::optional<HoldStart> hold;
  if (auto s = Exchange(gate_, http_, api_url_ + action, form,
                        DecodeDdnsReplyInto,
                        [](const DdnsReply& r) -> const std::string& {
                          return r.Status.Code;
                        },
                        reply, hold);
      !s) {
    return s;
  }
  return Judge(reply.Status.Code, "update record error", std::move(hold));
}

CreateResult DNSPod::Create(const std::string& zone, const std::string& name, RecordType type,
                            const std::string& line, const std::string& value) {
  Form form = publicRequest();
  form["domain"] = {zone};
  form["sub_domain"] = {name};
  form["record_type"] = {std::string(RecordTypeName(type))};
  form["record_line"] = {line};
  form["value"] = {value};
  CreateReply reply;
  std::optional<HoldStart> hold;
  if (auto s = Exchange(gate_, http_, api_url_ + "/Record.Create", form, DecodeCreateReplyInto,
                        [](const CreateReply& r) -> const std::string& { return r.Status.Code; },
                        reply, hold);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = Judge(reply.Status.Code, "create record error", std::move(hold)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (!DecimalNumber(reply.Record.Id)) {
    return std::unexpected(
        ProviderFailure(FailureKind::kAnswered, "create record error").error());
  }
  return std::move(reply.Record.Id);
}

}  // namespace vexal
