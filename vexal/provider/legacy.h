// The DNSPod record client: Record.List, Record.Ddns, Record.Modify and
// Record.Create over the HTTPS form API (their replies:
// vexal/provider/legacy_reply.h).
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
//
// A missing record is made with Record.Create, its TTL left to the zone's
// default; an A record named home on the line 电信 holding 192.0.2.7:
//
//   domain=example.com&format=json&login_token=<id>%2C<token>
//   &record_line=%E7%94%B5%E4%BF%A1&record_type=A&sub_domain=home
//   &value=192.0.2.7
#ifndef VEXAL_PROVIDER_LEGACY_H_
#define VEXAL_PROVIDER_LEGACY_H_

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
#include "vexal/provider/provider.h"
#include "vexal/provider/gate.h"
#include "vexal/provider/legacy_reply.h"
#include "vexal/record_type.h"

namespace vexal {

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

// Whether `code` is one of kHoldCodes (byte for byte).
bool IsHoldCode(std::string_view code);

// Record.List is sent as it always was, without paging: domain, format and
// login_token. When the reply's info.record_total says that the zone holds
// more records than the reply (DNSPod gives at most kListPage at once), the
// next pages are asked for with "offset" (the records read so far) and
// "length" (kListPage), up to kMaxListPages requests for one listing in all
// (vexal/provider/gate.h); a page that adds nothing (the first one
// included) ends the listing.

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
  // Overwrites the token (Cleanse) before its memory is freed.
  ~DNSPod() override;
  DNSPod(const DNSPod&) = delete;
  DNSPod& operator=(const DNSPod&) = delete;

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
  ProviderStatus SetDdnsRecord(const std::string& domain,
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
  ProviderStatus Set(const std::string& zone, const Record& record,
                   const std::string& name, const std::string& value,
                   RecordType type) override;
  // Sends Record.Create (see above). Fails as Set does, "create record
  // error" when the status code is not "1" (kRefused for a hold code, else
  // kAnswered: 104 the record exists, 500025 too many A records of the
  // name, 26 a line the plan lacks, ...) or when a reply of code "1" names
  // no id of decimal digits (kAnswered).
  CreateResult Create(const std::string& zone, const std::string& name, RecordType type,
                      const std::string& line, const std::string& value) override;
  bool OnHold() override { return gate_.OnHold(); }
  std::optional<std::chrono::nanoseconds> HoldLeft() override { return gate_.HoldLeft(); }

 private:
  // A new form with "login_token" and "format" = "json".
  Form publicRequest() const;
  // One Record.List exchange of `form`, judged.
  ProviderStatus listPage(const Form& form, RecordList& list);

  std::string login_token_;  // read-only after construction, until the destructor
  HttpClient& http_;
  const std::string api_url_;
  RequestGate gate_;
};

}  // namespace vexal

#endif  // VEXAL_PROVIDER_LEGACY_H_
