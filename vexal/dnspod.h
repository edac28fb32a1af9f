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
// for Record.Ddns. mx and weight (meaningless for AAAA) and status are not
// sent. An AAAA update of record 31, named home, on the default line, with a
// TTL of 120, to 2001:db8::7 posts, fields sorted by name:
//
//   domain=example.com&format=json&login_token=<id>%2C<token>&record_id=31
//   &record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&sub_domain=home
//   &ttl=120&value=2001%3Adb8%3A%3A7
#ifndef VEXAL_DNSPOD_H_
#define VEXAL_DNSPOD_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"
#include "vexal/form.h"
#include "vexal/http.h"
#include "vexal/record_type.h"

namespace vexal {

struct ReplyStatus {
  std::string Code;       // "code"
  std::string Message;    // "message"
  std::string CreatedAt;  // "created_at"
};

// One DNS record as Record.List lists it; every field is text.
struct RecordInfo {
  std::string Id;             // "id"
  std::string Ttl;            // "ttl"
  std::string Value;          // "value"
  std::string Enabled;        // "enabled"
  std::string Status;         // "status"
  std::string UpdatedOn;      // "updated_on"
  std::string Name;           // "name"
  std::string Line;           // "line"
  std::string LineId;         // "line_id"
  std::string Type;           // "type"
  std::string MonitorStatus;  // "monitor_status"
  std::string Remark;         // "remark"
  std::string UseAqb;         // "use_aqb"
  std::string Mx;             // "mx"
};

// The decoded reply of Record.List.
struct RecordList {
  ReplyStatus Status;               // "status"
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
// the call fails with the reader's syntax error. Keys match a field's key
// exactly, else under Unicode simple case folding; unknown keys are skipped
// with their values at any depth. Every occurrence of a key is applied in
// order, so a later duplicate replaces an earlier one: a string sets a text
// field; null empties the field (a text, the status, the record list, or a
// records element, which stays in the list with empty fields); a value of
// the wrong type empties the field too, decoding goes on, and the call fails
// at the end with a type error naming the first mismatch. A missing or null
// "records" gives an empty list. Never throws; nesting depth is bounded only
// by memory (the parser and the handler keep explicit stacks).
Result<RecordList> DecodeRecordList(std::string_view body);
Result<DdnsReply> DecodeDdnsReply(std::string_view body);

// As above, but on success or a type error `out` receives the decoded value
// (mismatched fields empty); on a syntax error `out` is left as it was.
Status DecodeRecordListInto(std::string_view body, RecordList& out);
Status DecodeDdnsReplyInto(std::string_view body, DdnsReply& out);

// A map safe for concurrent use: each Store and Load is atomic by itself.
template <typename K, typename V>
class ConcurrentMap {
 public:
  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  std::optional<V> Load(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;  // guards map_
  std::map<K, V> map_;
};

// The largest API reply taken. A full Record.List reply of 3,000 records
// (the most one unpaged listing holds) measures about 1.0 MB: 996,298 bytes
// with every field DNSPod sends and a 40-byte remark per record. 16 MiB
// leaves room for long names and remarks and still bounds what a broken or
// hostile peer can make the client hold (and decode, and cache).
inline constexpr size_t kApiReplyLimit = 16 * 1024 * 1024;

// The API client. Thread-safe: the token is read-only after construction
// and the cache is a ConcurrentMap; no lock is held across an exchange. The
// token never leaves the client but in the requests it sends.
class DNSPod {
 public:
  // `api_url` is the endpoint without a trailing "/" ("https://dnsapi.cn"
  // in the program); `http` must outlive the client.
  DNSPod(std::string login_token, HttpClient& http, std::string api_url);

  // Lists the records of `domain` and stores the list in the cache. Fails
  // with the transport's or the JSON reader's error, or with the reply's
  // status message (possibly empty) when its code is not "1"; the cache is
  // then untouched.
  Status GetRecordList(const std::string& domain);

  // Makes the first record of type `type` named `sub_domain` in `domain`
  // hold `value`: lists the domain afresh and, unless the record holds the
  // value already, sends Record.Ddns (A) or Record.Modify (AAAA, with the
  // record's TTL, see above). Name and type are compared byte for byte.
  // Fails with GetRecordList's error, "record not found" (no such record, or
  // it has no id), the update's transport or JSON reader error, or "update
  // record error" when the update's status code is not "1".
  Status SetDdnsRecord(const std::string& domain,
                       const std::string& sub_domain,
                       const std::string& value,
                       RecordType type = RecordType::kA);

  // A copy of the last successful listing of `domain`, nullopt when the
  // domain was never listed successfully. Thread-safe.
  std::optional<vexal::RecordList> CachedRecordList(
      const std::string& domain) const;

  // The number of domains in the cache. Thread-safe.
  size_t CachedDomains() const;

 private:
  // A new form with "login_token" and "format" = "json".
  Form publicRequest() const;

  const std::string login_token_;  // read-only after construction
  // Last successful listing per domain; entries are never removed.
  ConcurrentMap<std::string, vexal::RecordList> record_list_;
  HttpClient& http_;
  const std::string api_url_;
};

}  // namespace vexal

#endif  // VEXAL_DNSPOD_H_
