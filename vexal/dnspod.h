// The DNSPod record client: Record.List, Record.Ddns and Record.Modify over
// the HTTPS form API, and the decoding of their JSON replies.
//
// An A record's value is set with Record.Ddns, which DNSPod documents for A
// records only. An AAAA record's value is set with Record.Modify, which
// rewrites the whole record: every field it is not sent takes DNSPod's
// default, the TTL included (600). So the update sends, besides the fields
// that Record.Ddns takes and record_type, the listed record's own TTL: the
// update then changes the value alone and keeps a TTL the owner chose (short
// TTLs are common on dynamic hosts), where leaving the field out would put
// it back to 600 at every address change. The TTL sent is the one DNSPod
// itself lists for the record, so it is one DNSPod accepts; a listing
// without a TTL leaves the field out. The record's line is sent by name, as
// for Record.Ddns. The record's state is sent too, "status" "disable" for a
// record listed with "enabled" "0" and "enable" for any other (left out,
// DNSPod would enable a record its owner disabled), and its weight as
// listed, where the listing has one (left out, it would be cleared). mx
// (meaningless for AAAA) is not sent. An AAAA update of record 31, named
// home, on the default line, disabled, with a TTL of 120 and a weight of 20,
// to 2001:db8::7 posts, fields sorted by name:
//
//   domain=example.com&format=json&login_token=<id>%2C<token>&record_id=31
//   &record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&status=disable
//   &sub_domain=home&ttl=120&value=2001%3Adb8%3A%3A7&weight=20
#ifndef VEXAL_DNSPOD_H_
#define VEXAL_DNSPOD_H_

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/clock.h"
#include "vexal/error.h"
#include "vexal/form.h"
#include "vexal/http.h"
#include "vexal/mutex.h"
#include "vexal/provider.h"
#include "vexal/record_type.h"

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
  std::vector<RecordInfo> Records;  // "records"
};

// The decoded reply of Record.Ddns, and of Record.Modify: only status.code
// is read.
struct DdnsStatus {
  std::string Code;  // "code"
};
struct DdnsReply {
  DdnsStatus Status;  // "status"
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

// As above, but on success or a type error `out` receives the decoded value
// (mismatched fields empty); on a syntax error `out` is left as it was.
Status DecodeRecordListInto(std::string_view body, RecordList& out);
Status DecodeDdnsReplyInto(std::string_view body, DdnsReply& out);

// The largest API reply taken. A full Record.List reply of 3,000 records
// (the most one reply holds) measures about 1.0 MB: 996,298 bytes with
// every field DNSPod sends and a 40-byte remark per record. 4 MiB leaves
// room for four times that (long names and remarks) and bounds what a
// broken or hostile peer can make the client hold and decode: the body,
// held once, and at most kListPage records of it (a reply with more fails
// as a syntax error does, read no further), so that one reply never takes
// the program past 32 MiB.
inline constexpr size_t kApiReplyLimit = 4 * 1024 * 1024;

// DNSPod's status codes that refuse or limit the account or the token,
// whatever the action: "-1" login failed, "-2" API usage over the limit,
// "-7" no permission to use the interface, "-8" too many failed logins (the
// account is blocked for a while), "85" login from another place refused,
// "-99" the feature is closed for now. Any further request would be refused
// the same way, and DNSPod treats a client that keeps trying after a failed
// login as abusive: more than 30 failed logins in 5 minutes block the
// account's API login for an hour. The agent-only codes (-3, -4) cannot
// arise for a client that sends no agent fields, and the rest ("2" only
// POST, "3" unknown error, "6" user id error, action-specific codes) concern
// one request, not the account.
inline constexpr std::array<std::string_view, 6> kHoldCodes = {
    "-1", "-2", "-7", "-8", "85", "-99"};

// The first hold lasts kFirstHold; each further hold in a row twice as long
// as the one before, at most kLongestHold. Any reply with status code "1"
// starts the row afresh.
inline constexpr std::chrono::minutes kFirstHold{5};
inline constexpr std::chrono::minutes kLongestHold{60};

// Requests to DNSPod in flight at once: at most kMaxInFlight, and only one
// while the token is unproven (from the start, and again after every hold,
// until a reply with status code "1"). With no new request once a hold has
// begun, this bounds one client's refused logins: at most two when a hold
// begins (the one that began it and one already in flight), one when a
// hold ends (the single probe).
inline constexpr int kMaxInFlight = 2;

// Whether `code` is one of kHoldCodes (byte for byte).
bool IsHoldCode(std::string_view code);

// That bounds one client's holds, not the process: a process that changes
// its credentials (a re-read file naming another token or key, and back)
// makes another client, with a hold of its own, and a success lets a
// client send two at once again right after a hold. So the refusals are
// counted for the whole process as well, in one RefusalLedger that the
// gates of all its clients share: the requests in flight of every client
// and the refusals (replies with a hold code, whatever the client) that
// came less than kRefusalWindow ago are never more than kMaxRefused
// together. A request that would make them more waits for one in flight to
// end; once the refusals alone make kMaxRefused, every client is held back
// until the older of them is kRefusalWindow old. So the process makes at
// most kMaxRefused refused logins in any kRefusalWindow, whatever its
// credentials do, and at most kMaxRefused requests are in flight at once.
inline constexpr std::chrono::minutes kRefusalWindow{5};
inline constexpr int kMaxRefused = 2;

// What the request gates of one process share: the requests in flight and
// the refusals of the last kRefusalWindow (see above). Only gates use it;
// its mutex guards its own fields and those of every gate that shares it,
// and is never held across an exchange. All gates that share a ledger keep
// time on the same clock.
class RefusalLedger {
 public:
  RefusalLedger() = default;
  RefusalLedger(const RefusalLedger&) = delete;
  RefusalLedger& operator=(const RefusalLedger&) = delete;

 private:
  friend class RequestGate;

  // The refusals that still count at `now`: those after now -
  // kRefusalWindow, oldest first. mu held.
  const std::vector<Clock::time_point>& recent(Clock::time_point now) REQUIRES(mu);

  Mutex mu;
  CondVar slot_freed;                  // a request of any gate ended; under mu
  int in_flight GUARDED_BY(mu) = 0;    // admitted by any gate, not yet left
  // When each refusal came, oldest first; never more than kMaxRefused that
  // still count.
  std::vector<Clock::time_point> refusals GUARDED_BY(mu);
};

// Admits the client's requests to DNSPod and keeps the hold. Thread-safe:
// the ledger's mutex guards every field; it is never held across an
// exchange.
class RequestGate {
 public:
  // `clock` must outlive the gate. `ledger`: the refusals of the process,
  // shared with the other clients' gates (on the same clock); null, a
  // ledger of the gate's own.
  explicit RequestGate(Clock& clock, std::shared_ptr<RefusalLedger> ledger = nullptr);

  // Waits until a request may be in flight (see kMaxInFlight and
  // kMaxRefused). Returns false at once, or on waking, when the client is
  // on hold (OnHold): no request may start then. After true, exactly one
  // Leave must follow.
  bool Enter() EXCLUDES(ledger_->mu);

  // What came back for an admitted request.
  enum class Reply {
    kNone,     // no reply (transport error)
    kSuccess,  // a reply with status code "1"
    kHold,     // a reply with a hold code
    kOther,    // any other reply
  };
  // Ends an admitted request. A kHold reply counts in the ledger, and
  // begins a hold unless one is on already (a reply to a request sent
  // before it began); the new hold is returned, with `code`. kSuccess ends
  // the doubling and proves the token.
  std::optional<HoldStart> Leave(Reply reply, std::string_view code) EXCLUDES(ledger_->mu);

  // Whether the client is on hold now: its own hold, or the process's
  // refusals at kMaxRefused.
  bool OnHold() EXCLUDES(ledger_->mu);

  // How long the hold still lasts (the longer of the two); nullopt when
  // none is on.
  std::optional<std::chrono::nanoseconds> HoldLeft() EXCLUDES(ledger_->mu);

  // How many callers wait in Enter for a slot now.
  int Waiting() EXCLUDES(ledger_->mu);

 private:
  // How long the client stays held from `now`: zero when it is not. The
  // ledger's mutex held.
  std::chrono::nanoseconds heldFor(Clock::time_point now) REQUIRES(ledger_->mu);
  // Whether the client's own hold is on at `now`. The ledger's mutex held.
  bool ownHold(Clock::time_point now) const REQUIRES(ledger_->mu);

  Clock& clock_;
  const std::shared_ptr<RefusalLedger> ledger_;  // never null
  int in_flight_ GUARDED_BY(ledger_->mu) = 0;  // admitted and not yet left
  int waiting_ GUARDED_BY(ledger_->mu) = 0;    // callers waiting in Enter
  bool proven_ GUARDED_BY(ledger_->mu) = false;  // a "1" since the last hold began
  std::optional<Clock::time_point> hold_until_ GUARDED_BY(ledger_->mu);
  std::chrono::minutes next_hold_ GUARDED_BY(ledger_->mu) = kFirstHold;
};

// Record.List is sent as it always was, without paging: domain, format and
// login_token. When the reply's info.record_total says that the zone holds
// more records than the reply (DNSPod gives at most kListPage at once), the
// next pages are asked for with "offset" (the records read so far) and
// "length" (kListPage), up to kMaxListPages requests for one listing in
// all; a page that adds nothing (the first one included) ends the listing. A zone beyond that lists
// its first kMaxListPages * kListPage records, and a host beyond them is
// "record not found", as a reply that lied about its count would make it.
inline constexpr int kListPage = 3000;
inline constexpr int kMaxListPages = 10;

// The legacy API client. Thread-safe: the token is read-only after
// construction and the gate guards itself; no lock is held across an
// exchange, and nothing of a listing is kept once it is handed over. The
// token never leaves the client but in the requests it sends.
//
// Every request passes the gate (RequestGate): once a reply carries a hold
// code, no further request is sent until the hold ends, and calls fail at
// once with FailureKind::kOnHold.
class DNSPod : public Provider {
 public:
  // `api_url` is the endpoint without a trailing "/" ("https://dnsapi.cn"
  // in the program); `http` and `clock` (which times the holds) must
  // outlive the client.
  // `refusals` is the process's RefusalLedger (null: the client's own).
  DNSPod(std::string login_token, HttpClient& http, std::string api_url,
         Clock& clock = SteadyClock(), std::shared_ptr<RefusalLedger> refusals = nullptr);

  // Lists the records of `domain`, every page of it (see kListPage). Fails
  // with the transport's (kUnreachable) or the JSON reader's (kAnswered)
  // error, or with the reply's status message (possibly empty) when its
  // code is not "1" (kRefused for a hold code, else kAnswered), for the
  // first page or any later one. On hold: fails with "on hold" (kOnHold),
  // sending nothing.
  ListingResult GetRecordList(const std::string& domain);

  // Makes the first record of type `type` named `sub_domain` in `domain`
  // hold `value`: lists the domain afresh and sets the record (Set). Name
  // and type are compared byte for byte. Fails with GetRecordList's error,
  // "record not found" (no such record, or it has no id; kAnswered), or
  // Set's.
  DnspodStatus SetDdnsRecord(const std::string& domain,
                             const std::string& sub_domain,
                             const std::string& value,
                             RecordType type = RecordType::kA);

  // Provider. A listing is the whole zone, whatever the name and type.
  std::string ListingKey(const std::string& zone, const std::string& name,
                         RecordType type) const override;
  ListingResult List(const std::string& zone, const std::string& name,
                     RecordType type) override;
  // Unless the record holds `value` already, sends Record.Ddns (A) or
  // Record.Modify (AAAA, with the record's TTL, state and weight, see
  // above). Fails with the
  // transport's error (kUnreachable), the JSON reader's error (kAnswered),
  // "update record error" when its status code is not "1" (kRefused for a
  // hold code, else kAnswered), or "on hold" (kOnHold).
  DnspodStatus Set(const std::string& zone, const RecordInfo& record,
                   const std::string& name, const std::string& value,
                   RecordType type) override;
  bool OnHold() override { return gate_.OnHold(); }
  std::optional<std::chrono::nanoseconds> HoldLeft() override { return gate_.HoldLeft(); }

 private:
  // A new form with "login_token" and "format" = "json".
  Form publicRequest() const;
  // One Record.List exchange of `form`, judged.
  DnspodStatus listPage(const Form& form, RecordList& list);

  const std::string login_token_;  // read-only after construction
  HttpClient& http_;
  const std::string api_url_;
  RequestGate gate_;
};

}  // namespace vexal

#endif  // VEXAL_DNSPOD_H_
