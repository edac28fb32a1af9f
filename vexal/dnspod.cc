#include "vexal/dnspod.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace vexal {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// The JSON reader.
//
// nlohmann's SAX parser checks the syntax and calls the handler below for
// every token; the handler fills the reply records by key. The parser keeps
// its own nesting stack on the heap, and so does the handler (`frames_`),
// with values under unknown keys skipped by a depth counter, so no nesting
// depth can exhaust the call stack.

// What a JSON value fills.
enum class SlotKind : uint8_t {
  kSkip,        // a key without a field: the value is read and dropped
  kText,        // a text field
  kListRoot,    // the whole Record.List reply
  kStatus,      // ReplyStatus
  kRecords,     // the records list
  kRecord,      // one element of the records list
  kDdnsRoot,    // the whole Record.Ddns reply
  kDdnsStatus,  // DdnsStatus
  kInfo,        // ListInfo: read leniently, never a type error
  kCount,       // a count in ListInfo, or a record's weight: text or a
                // non-negative integer, anything else passed over
};

struct Slot {
  SlotKind kind = SlotKind::kSkip;
  void* target = nullptr;  // the object of the kind above
  std::string_view name;   // the field's JSON key (static), for messages
};

// An object or array being filled.
struct Frame {
  SlotKind kind;     // kListRoot, kStatus, kRecords, kRecord, kDdnsRoot or
                     // kDdnsStatus
  void* target;      // the object being filled
  std::string_view name;  // the key that led here; empty for the root and
                          // for records elements
  size_t index = 0;  // for an element: its position; for the list: the
                     // number of elements begun
};

template <typename T>
struct TextField {
  std::string_view key;
  std::string T::*member;
};

constexpr TextField<ReplyStatus> kStatusFields[] = {
    {"code", &ReplyStatus::Code},
    {"message", &ReplyStatus::Message},
    {"created_at", &ReplyStatus::CreatedAt},
};

constexpr TextField<RecordInfo> kRecordFields[] = {
    {"id", &RecordInfo::Id},
    {"ttl", &RecordInfo::Ttl},
    {"value", &RecordInfo::Value},
    {"enabled", &RecordInfo::Enabled},
    {"status", &RecordInfo::Status},
    {"updated_on", &RecordInfo::UpdatedOn},
    {"name", &RecordInfo::Name},
    {"line", &RecordInfo::Line},
    {"line_id", &RecordInfo::LineId},
    {"type", &RecordInfo::Type},
    {"monitor_status", &RecordInfo::MonitorStatus},
    {"remark", &RecordInfo::Remark},
    {"use_aqb", &RecordInfo::UseAqb},
    {"mx", &RecordInfo::Mx},
};

constexpr TextField<DdnsStatus> kDdnsStatusFields[] = {
    {"code", &DdnsStatus::Code},
};

// Folds `key` under Unicode simple case folding into `buf`, for matching
// against field keys that are all lower-case ASCII. The only non-ASCII
// characters whose simple folding reaches an ASCII letter are U+017F (long
// s, to "s") and U+212A (Kelvin sign, to "k"); any other non-ASCII byte
// means no field can match. Returns the folded key, or an empty view when
// nothing can match (no field key is empty).
std::string_view FoldKey(std::string_view key, char (&buf)[16]) {
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    if (n == sizeof buf) return {};  // longer than every field key
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A'))
                                        : static_cast<char>(c);
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      buf[n++] = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      buf[n++] = 'k';
      i += 3;
    } else {
      return {};
    }
  }
  return {buf, n};
}

template <typename T, size_t N>
Slot FindText(const TextField<T> (&fields)[N], T* object,
              std::string_view folded) {
  for (const auto& f : fields) {
    if (f.key == folded) return {SlotKind::kText, &(object->*f.member), f.key};
  }
  return {};
}

class ReplyHandler {
 public:
  // `root` is a RecordList* for kListRoot, a DdnsReply* for kDdnsRoot.
  ReplyHandler(SlotKind root_kind, void* root)
      : root_{root_kind, root, {}} {}

  const std::optional<std::string>& syntax_error() const {
    return syntax_error_;
  }
  const std::optional<std::string>& type_error() const { return type_error_; }

  // The SAX interface of nlohmann::json.
  bool null() { return Scalar(nullptr); }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_integer(Json::number_integer_t) { return Scalar("number"); }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (skip_depth_ == 0 && Current().kind == SlotKind::kCount) {
      static_cast<std::string*>(Current().target)->assign(std::to_string(value));
      Consumed();
      return true;
    }
    return Scalar("number");
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return Scalar("number");
  }
  bool binary(Json::binary_t&) { return Scalar("binary"); }

  bool string(Json::string_t& value) {
    if (skip_depth_ > 0) return true;
    const Slot slot = Current();
    if (slot.kind == SlotKind::kText || slot.kind == SlotKind::kCount) {
      static_cast<std::string*>(slot.target)->assign(value);
      Consumed();
      return true;
    }
    return Scalar("string");
  }

  bool start_object(std::size_t) {
    const Slot slot = skip_depth_ > 0 ? Slot{} : Current();
    if (slot.kind == SlotKind::kSkip) {
      ++skip_depth_;
      return true;
    }
    switch (slot.kind) {
      case SlotKind::kListRoot:
      case SlotKind::kStatus:
      case SlotKind::kInfo:
      case SlotKind::kDdnsRoot:
      case SlotKind::kDdnsStatus:
        Empty(slot);
        frames_.push_back({slot.kind, slot.target, slot.name});
        return true;
      case SlotKind::kRecord: {
        if (!RoomForRecord()) return false;
        auto* records = static_cast<std::vector<RecordInfo>*>(slot.target);
        records->emplace_back();
        frames_.push_back({SlotKind::kRecord, &records->back(), {},
                           frames_.back().index++});
        return true;
      }
      case SlotKind::kCount:
        ++skip_depth_;
        Consumed();
        return true;
      default:
        Mismatch(slot, "object");
        ++skip_depth_;
        return true;
    }
  }

  bool key(Json::string_t& key) {
    if (skip_depth_ > 0) return true;
    char buf[16];
    const std::string_view folded = FoldKey(key, buf);
    Frame& f = frames_.back();
    switch (f.kind) {
      case SlotKind::kListRoot: {
        auto* list = static_cast<RecordList*>(f.target);
        if (folded == "status") {
          pending_ = {SlotKind::kStatus, &list->Status, "status"};
        } else if (folded == "records") {
          pending_ = {SlotKind::kRecords, &list->Records, "records"};
        } else if (folded == "info") {
          pending_ = {SlotKind::kInfo, &list->Info, "info"};
        } else {
          pending_ = {};
        }
        break;
      }
      case SlotKind::kStatus:
        pending_ = FindText(kStatusFields,
                            static_cast<ReplyStatus*>(f.target), folded);
        break;
      case SlotKind::kRecord: {
        auto* record = static_cast<RecordInfo*>(f.target);
        // A weight is listed as a number, as text, or as null when the
        // record has none; it is read leniently, as the counts are, so an
        // odd weight never fails the listing.
        pending_ = folded == "weight"
                       ? Slot{SlotKind::kCount, &record->Weight, "weight"}
                       : FindText(kRecordFields, record, folded);
        break;
      }
      case SlotKind::kInfo:
        pending_ = folded == "record_total"
                       ? Slot{SlotKind::kCount,
                              &static_cast<ListInfo*>(f.target)->RecordTotal,
                              "record_total"}
                       : Slot{};
        break;
      case SlotKind::kDdnsRoot:
        pending_ = folded == "status"
                       ? Slot{SlotKind::kDdnsStatus,
                              &static_cast<DdnsReply*>(f.target)->Status,
                              "status"}
                       : Slot{};
        break;
      case SlotKind::kDdnsStatus:
        pending_ = FindText(kDdnsStatusFields,
                            static_cast<DdnsStatus*>(f.target), folded);
        break;
      default:
        pending_ = {};
        break;
    }
    return true;
  }

  bool end_object() { return End(); }

  bool start_array(std::size_t) {
    const Slot slot = skip_depth_ > 0 ? Slot{} : Current();
    if (slot.kind == SlotKind::kSkip) {
      ++skip_depth_;
      return true;
    }
    if (slot.kind == SlotKind::kRecords) {
      Empty(slot);
      frames_.push_back({SlotKind::kRecords, slot.target, slot.name});
      return true;
    }
    if (Lenient(slot)) {
      ++skip_depth_;
      Consumed();
      return true;
    }
    if (slot.kind == SlotKind::kRecord && !RoomForRecord()) return false;
    Mismatch(slot, "array");
    ++skip_depth_;
    return true;
  }

  bool end_array() { return End(); }

  // The reader's message without the bytes it last read: the reply must
  // never show through an error text (it may quote anything, the token
  // included).
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::json::exception& error) {
    std::string text = error.what();
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const size_t at = text.find(quoted); at != std::string::npos) {
      text.erase(at, quoted.size());
    } else if (const size_t rest = text.find("; last read: ");
               rest != std::string::npos) {
      text.erase(rest);
    }
    syntax_error_ = std::move(text);
    return false;
  }

 private:
  // The slot the next value fills.
  Slot Current() const {
    if (frames_.empty()) return root_;
    const Frame& f = frames_.back();
    if (f.kind == SlotKind::kRecords) {
      return {SlotKind::kRecord, f.target, {}};
    }
    return pending_;
  }

  // Slots whose odd values are passed over instead of failing the reply:
  // the listing's counts, which only say whether to ask for more, and a
  // record's weight, which is only sent back as it was listed.
  static bool Lenient(const Slot& slot) {
    return slot.kind == SlotKind::kInfo || slot.kind == SlotKind::kCount;
  }

  // A value has been stored into the pending slot of an object.
  void Consumed() {
    if (!frames_.empty() && frames_.back().kind != SlotKind::kRecords) {
      pending_ = {};
    }
  }

  // null, a number, a bool or a string that does not fill a text field.
  bool Scalar(const char* type) {
    if (skip_depth_ > 0) return true;
    const Slot slot = Current();
    if (slot.kind == SlotKind::kSkip) return true;
    if (Lenient(slot)) {
      // Counts are hints: a value of another type is passed over.
      Consumed();
      return true;
    }
    if (slot.kind == SlotKind::kRecord && !RoomForRecord()) return false;
    if (type == nullptr) {
      // null: the field is emptied; a records element stays in the list.
      EmptyValue(slot);
      return true;
    }
    Mismatch(slot, type);
    return true;
  }

  // Whether the records list may take one more element. A reply holds at
  // most kListPage records: past that, the reading stops with an error, so
  // that a peer cannot make a small body into millions of records.
  bool RoomForRecord() {
    if (frames_.back().index < static_cast<size_t>(kListPage)) return true;
    syntax_error_ = "json: more than " + std::to_string(kListPage) + " records in one reply";
    return false;
  }

  bool End() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    Consumed();
    return true;
  }

  // The value for `slot` was null or of the wrong type: a records element
  // is added empty, any other field is emptied; the value is consumed.
  void EmptyValue(const Slot& slot) {
    if (slot.kind == SlotKind::kRecord) {
      static_cast<std::vector<RecordInfo>*>(slot.target)->emplace_back();
      ++frames_.back().index;
    } else {
      Empty(slot);
    }
    Consumed();
  }

  static void Empty(const Slot& slot) {
    switch (slot.kind) {
      case SlotKind::kText:
        static_cast<std::string*>(slot.target)->clear();
        break;
      case SlotKind::kListRoot:
        *static_cast<RecordList*>(slot.target) = {};
        break;
      case SlotKind::kStatus:
        *static_cast<ReplyStatus*>(slot.target) = {};
        break;
      case SlotKind::kInfo:
        *static_cast<ListInfo*>(slot.target) = {};
        break;
      case SlotKind::kRecords:
        static_cast<std::vector<RecordInfo>*>(slot.target)->clear();
        break;
      case SlotKind::kDdnsRoot:
        *static_cast<DdnsReply*>(slot.target) = {};
        break;
      case SlotKind::kDdnsStatus:
        *static_cast<DdnsStatus*>(slot.target) = {};
        break;
      default:
        break;
    }
  }

  // A value of JSON type `type` where `slot` wants something else: the
  // field is emptied (a records element is added empty) and the first such
  // mismatch is kept for the result. Containers are then skipped by the
  // caller.
  void Mismatch(const Slot& slot, const char* type) {
    std::string path;
    if (!type_error_) path = Path(slot);
    EmptyValue(slot);
    if (type_error_) return;
    const char* want = slot.kind == SlotKind::kText      ? "text"
                       : slot.kind == SlotKind::kRecords ? "array"
                                                         : "object";
    type_error_ = std::string("json: type error at ") + path + ": " + type +
                  " where " + want + " expected";
  }

  // Where `slot` sits, e.g. "records[2].ttl"; "top level" for the root.
  std::string Path(const Slot& slot) const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.kind == SlotKind::kRecord) {
        path += "[" + std::to_string(f.index) + "]";
      } else if (!f.name.empty()) {
        if (!path.empty()) path += ".";
        path += f.name;
      }
    }
    if (slot.kind == SlotKind::kRecord) {
      path += "[" + std::to_string(frames_.back().index) + "]";
    } else if (!slot.name.empty()) {
      if (!path.empty()) path += ".";
      path += slot.name;
    }
    return path.empty() ? "top level" : "\"" + path + "\"";
  }

  const Slot root_;
  Slot pending_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;  // > 0 while inside a skipped container
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

template <typename T>
Status DecodeInto(std::string_view body, SlotKind root_kind, T& out) {
  // The parser would skip a byte-order mark, which is no white space, and
  // would take a NUL byte for the end of the input. Raw NUL is valid nowhere
  // in JSON (inside strings it must be escaped).
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Fail("json: syntax error at byte 1: byte-order mark before value");
  }
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return Fail("json: syntax error at byte " + std::to_string(nul + 1) +
                ": NUL byte");
  }
  T value{};
  ReplyHandler handler(root_kind, &value);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.data(), body.data() + body.size(), &handler);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  } catch (...) {
    return Fail("json: unknown failure");
  }
  if (handler.syntax_error()) return Fail(*handler.syntax_error());
  if (!ok) return Fail("json: parse stopped");
  out = std::move(value);
  if (handler.type_error()) return Fail(*handler.type_error());
  return {};
}

}  // namespace

Status DecodeRecordListInto(std::string_view body, RecordList& out) {
  return DecodeInto(body, SlotKind::kListRoot, out);
}

Status DecodeDdnsReplyInto(std::string_view body, DdnsReply& out) {
  return DecodeInto(body, SlotKind::kDdnsRoot, out);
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

// ---------------------------------------------------------------------------
// The client.

bool IsHoldCode(std::string_view code) {
  return std::ranges::find(kHoldCodes, code) != kHoldCodes.end();
}

const std::vector<Clock::time_point>& RefusalLedger::recent(Clock::time_point now) {
  const auto old = std::ranges::find_if(
      refusals, [now](Clock::time_point at) { return now - at < kRefusalWindow; });
  refusals.erase(refusals.begin(), old);
  return refusals;
}

RequestGate::RequestGate(Clock& clock, std::shared_ptr<RefusalLedger> ledger)
    : clock_(clock),
      ledger_(ledger != nullptr ? std::move(ledger) : std::make_shared<RefusalLedger>()) {}

bool RequestGate::ownHold(Clock::time_point now) const {
  return hold_until_ && now < *hold_until_;
}

std::chrono::nanoseconds RequestGate::heldFor(Clock::time_point now) {
  std::chrono::nanoseconds left{0};
  if (ownHold(now)) left = *hold_until_ - now;
  const std::vector<Clock::time_point>& recent = ledger_->recent(now);
  if (recent.size() >= static_cast<size_t>(kMaxRefused)) {
    // Until enough of them are old that one more may come.
    const Clock::time_point free_at = recent[recent.size() - kMaxRefused] + kRefusalWindow;
    left = std::max<std::chrono::nanoseconds>(left, free_at - now);
  }
  return left;
}

bool RequestGate::OnHold() {
  MutexLock lock(ledger_->mu);
  return heldFor(clock_.Now()).count() > 0;
}

std::optional<std::chrono::nanoseconds> RequestGate::HoldLeft() {
  MutexLock lock(ledger_->mu);
  const std::chrono::nanoseconds left = heldFor(clock_.Now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

int RequestGate::Waiting() {
  MutexLock lock(ledger_->mu);
  return waiting_;
}

bool RequestGate::Enter() {
  MutexLock lock(ledger_->mu);
  for (;;) {
    const Clock::time_point now = clock_.Now();
    if (heldFor(now).count() > 0) return false;
    const int risked = ledger_->in_flight + static_cast<int>(ledger_->recent(now).size());
    if (in_flight_ < (proven_ ? kMaxInFlight : 1) && risked < kMaxRefused) {
      ++in_flight_;
      ++ledger_->in_flight;
      return true;
    }
    // Not held, so a request is in flight (this gate's or another's): it
    // ends within the transport's time limit and then calls Leave, which
    // wakes this wait.
    ++waiting_;
    ledger_->slot_freed.Wait(ledger_->mu);
    --waiting_;
  }
}

std::optional<HoldStart> RequestGate::Leave(Reply reply, std::string_view code) {
  std::optional<HoldStart> began;
  {
    MutexLock lock(ledger_->mu);
    const Clock::time_point now = clock_.Now();
    --in_flight_;
    --ledger_->in_flight;
    if (reply == Reply::kSuccess) {
      next_hold_ = kFirstHold;
      // A reply to a request sent before the hold began proves nothing
      // about the token after it.
      if (!ownHold(now)) proven_ = true;
    } else if (reply == Reply::kHold) {
      ledger_->refusals.push_back(now);
      if (!ownHold(now)) {
        began = HoldStart{std::string(code), next_hold_};
        hold_until_ = now + next_hold_;
        next_hold_ = std::min(next_hold_ * 2, kLongestHold);
        proven_ = false;
      }
    }
  }
  ledger_->slot_freed.NotifyAll();
  return began;
}

DNSPod::DNSPod(std::string login_token, HttpClient& http, std::string api_url,
               Clock& clock, std::shared_ptr<RefusalLedger> refusals)
    : login_token_(std::move(login_token)),
      http_(http),
      api_url_(std::move(api_url)),
      gate_(clock, std::move(refusals)) {}

Form DNSPod::publicRequest() const {
  return Form{{"login_token", {login_token_}}, {"format", {"json"}}};
}

namespace {

DnspodStatus OnHoldError() { return ProviderFailure(FailureKind::kOnHold, "on hold"); }

// Posts `form` to `url` through the gate and decodes the reply with
// `decode` into `out`, whose status code `code_of` reads; the caller judges
// that code. `hold` receives a hold that this reply began. A reply with a
// type error still carries its code (the reader fills what it can), so a
// hold code in an odd reply is still a refusal; after a syntax error the
// code is empty.
template <typename T, typename Decode, typename CodeOf>
DnspodStatus Exchange(RequestGate& gate, HttpClient& http,
                      const std::string& url, const Form& form, Decode decode,
                      CodeOf code_of, T& out, std::optional<HoldStart>& hold) {
  if (!gate.Enter()) return OnHoldError();
  // Leaves the gate as "no reply" should anything below throw.
  struct Admitted {
    RequestGate* gate;
    ~Admitted() {
      if (gate != nullptr) gate->Leave(RequestGate::Reply::kNone, "");
    }
  } admitted{&gate};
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
  admitted.gate = nullptr;
  hold = gate.Leave(reply, code);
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
DnspodStatus Judge(const std::string& code, std::string text, std::optional<HoldStart> hold) {
  if (code == "1") return {};
  return ProviderFailure(IsHoldCode(code) ? FailureKind::kRefused : FailureKind::kAnswered,
                         std::move(text), std::move(hold));
}

// The count in `text` when it is a plain decimal number that fits; nullopt
// otherwise.
std::optional<uint64_t> Count(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

DnspodStatus DNSPod::listPage(const Form& form, RecordList& list) {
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
  std::vector<RecordInfo> records = std::move(list.Records);
  const std::optional<uint64_t> total = Count(list.Info.RecordTotal);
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

DnspodStatus DNSPod::SetDdnsRecord(const std::string& domain,
                                   const std::string& sub_domain,
                                   const std::string& value, RecordType type) {
  return PassListings(*this).Bring(domain, sub_domain, value, type);
}

DnspodStatus DNSPod::Set(const std::string& zone, const RecordInfo& record,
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

}  // namespace vexal
