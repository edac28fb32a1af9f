// What the updater asks of a DNS provider, whatever API it speaks: the
// listing of the records a host may be kept in, the change of one record's
// value, and the making of a missing record. The legacy form API (vexal/provider/legacy.h) is one such
// provider.
#ifndef VEXAL_PROVIDER_PROVIDER_H_
#define VEXAL_PROVIDER_PROVIDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vexal/error.h"
#include "vexal/record_type.h"

namespace vexal {

// One DNS record as the provider lists it, with the fields the client reads
// (to find a host's record and to send back what an update must keep); the
// listing's other fields are checked and dropped, so that a zone of tens of
// thousands of records stays small. Every field is text (Weight empty when
// the listing gives none).
struct Record {
  std::string Id;       // "id"
  std::string Ttl;      // "ttl"
  std::string Value;    // "value"
  std::string Enabled;  // "enabled": "0" for a record its owner disabled
  std::string Name;     // "name"
  std::string Line;     // "line"
  std::string Type;     // "type"
  std::string Weight;   // "weight"
};

// A listing of records, in the provider's order. Immutable once made, so
// that one listing is shared by every host of a pass that it serves
// (std::shared_ptr<const Listing>) and read by any thread without a lock.
class Listing {
 public:
  explicit Listing(std::vector<Record> records);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // The first record, in the listing's order, named `name` of type `type`
  // (both compared byte for byte); nullptr when there is none. A hash
  // look-up: a pass over many hosts of one large zone does not scan the
  // zone once per host.
  const Record* Find(std::string_view name, std::string_view type) const;

  // The host's record among those named `name` of type `type`: with `id`
  // not empty, the one whose id is `id` (and whose line is `line`, when
  // that is not empty); else, with `line` not empty, the first on the line
  // `line`; else the first (Find). Every comparison byte for byte; nullptr
  // when none matches. Scans only the records of that name and type.
  const Record* Select(std::string_view name, std::string_view type, std::string_view line,
                       std::string_view id) const;

  const std::vector<Record>& records() const { return records_; }

 private:
  struct Key {
    std::string_view name, type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  const std::vector<Record> records_;
  // (name, type) -> position of its first record; the views point into
  // records_, which never changes.
  std::unordered_map<Key, uint32_t, KeyHash> first_;
  // Position -> the position of the next record of the same name and type,
  // or kNone: the records of one name and type, in order, without a scan
  // of the zone.
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> next_;
};

using ListingPtr = std::shared_ptr<const Listing>;

// How a call to the provider failed, for callers that pace their retries.
enum class FailureKind {
  // No reply: the transport's error (connection, TLS, reading the body),
  // but for its time limit. Says nothing about the host; worth trying
  // again soon.
  kUnreachable,
  // No reply within the transport's time limit (IsTimedOut): the request
  // may have reached the provider, and asking again soon only adds to the
  // load of a provider that is slow to answer. Paced as kAnswered is.
  kTimedOut,
  // The provider answered, but the host is not at the address: "record not
  // found", "update record error", a listing refused for a reason that is
  // not a hold (with its message), or the JSON reader's error.
  kAnswered,
  // The provider answered with a refusal that holds the client (a hold
  // code), even in a reply that otherwise fails to decode.
  kRefused,
  // Nothing was sent: the client was on hold.
  kOnHold,
};

// The start of a hold: the status code that began it and how long it lasts.
struct HoldStart {
  std::string code;
  std::chrono::minutes length;
  bool operator==(const HoldStart&) const = default;
};

// A failed call: the error text (as described for each call; never logged)
// and its kind. `hold` is set on the one call whose reply began a hold.
struct ProviderError : Error {
  FailureKind kind = FailureKind::kAnswered;
  std::optional<HoldStart> hold;
};
using ProviderStatus = std::expected<void, ProviderError>;
using ListingResult = std::expected<ListingPtr, ProviderError>;

// The kind of a failure of the transport with `error`: kTimedOut or
// kUnreachable.
FailureKind TransportFailureKind(const Error& error);

// A failure of kind `kind` with `text`.
ProviderStatus ProviderFailure(FailureKind kind, std::string text,
                             std::optional<HoldStart> hold = std::nullopt);

// The number in `text` when it is plain decimal digits, at most 19 of them
// (so that it fits in 64 bits); nullopt otherwise. For numbers the
// providers give as text: a record's id, its TTL, a listing's count.
std::optional<uint64_t> DecimalNumber(std::string_view text);

// The line a record is created on when the host names none: DNSPod's
// default line.
inline constexpr std::string_view kDefaultLine = "默认";

// The id of a record a provider created, or how that failed.
using CreateResult = std::expected<std::string, ProviderError>;

// A DNS provider's API, as the updater uses it. Implementations are
// thread-safe: passes on several threads call them at once.
class Provider {
 public:
  virtual ~Provider() = default;

  // What a listing made for the record `name` of type `type` in `zone`
  // covers: the hosts of one pass whose keys are equal are served by one
  // listing (a provider that lists whole zones gives the zone alone).
  virtual std::string ListingKey(const std::string& zone, const std::string& name,
                                 RecordType type) const = 0;

  // A listing of `zone` that holds the records named `name` of type `type`
  // (and may hold others). Fails as the provider's calls fail (see
  // FailureKind); on hold, with kOnHold and nothing sent.
  virtual ListingResult List(const std::string& zone, const std::string& name,
                             RecordType type) = 0;

  // Makes `record` (of `zone`, as a listing gave it; named `name`, of type
  // `type`) hold `value`. Sends nothing when the record holds it already.
  virtual ProviderStatus Set(const std::string& zone, const Record& record,
                           const std::string& name, const std::string& value,
                           RecordType type) = 0;

  // Creates the record `name` of type `type` in `zone` on the line `line`
  // (its name) with `value`, its TTL left to the zone's default; returns
  // the new record's id (decimal digits). Fails as Set fails, with a
  // refusal of the record itself (one that exists already, the limit of
  // records of a name, a line the zone's plan lacks) as kAnswered; on hold,
  // with kOnHold and nothing sent.
  virtual CreateResult Create(const std::string& zone, const std::string& name, RecordType type,
                              const std::string& line, const std::string& value) = 0;

  // Whether requests are held back now.
  virtual bool OnHold() = 0;

  // How long the hold still lasts; nullopt when none is on.
  virtual std::optional<std::chrono::nanoseconds> HoldLeft() = 0;
};

// What PassListings::Bring did to a record that holds the value now.
struct Brought {
  // The value the record held before: the listed one, or the one this pass
  // set it to.
  std::string previous;
  // Whether the record got the value now (false when it held it already).
  bool changed = false;
  // The id of the record this pass created for the host (by this call, or
  // for an earlier host of the pass on the same record); "" when none was.
  std::string created_id;
  // Whether the listing showed the record of RecordChoice::kept_id: it has
  // caught up with the create, so the id need not be kept any longer (the
  // record is found as any other is, and made again if its owner deletes
  // it).
  bool kept_listed = false;
};
using BringResult = std::expected<Brought, ProviderError>;

// Which of a zone's records is the host's, and whether a missing one is
// made.
struct RecordChoice {
  // The line's name; "": any line.
  std::string line;
  // The record's id as the owner gave it; "": none.
  std::string record_id;
  // Whether a missing record is created (never for a host with a
  // record_id: another id would not be the owner's record).
  bool create = false;
  // The id of the record created for the host in an earlier pass; "": none.
  // When the listing shows it, that record is the host's; a listing that
  // does not show it yet (the provider's listings lag behind a create) does
  // not make the record missing: the record with this id, the host's name,
  // type and line (its value unknown, so the value is always sent) is set
  // instead, until a listing shows it (Brought::kept_listed).
  std::string kept_id;
};

// The listings one pass has made, by ListingKey: each asked for once, its
// result (a failure too) given to every host it serves. Not thread-safe:
// one pass, one thread.
class PassListings {
 public:
  explicit PassListings(Provider& provider) : provider_(provider) {}

  // Brings the record `name` of type `type` in `zone` to `value`: takes the
  // listing that serves it (asking the provider for it the first time),
  // finds the record, and sets it unless this pass has set it to `value`
  // already. A record this pass set to another value counts as holding
  // that one, whatever the listing says. Fails with the listing's failure
  // (a hold it began reported to its first caller only), "record not
  // found" (no such record in the listing, or one without an id;
  // kAnswered), or Set's failure. On success, says what the record held
  // and whether it changed.
  BringResult Bring(const std::string& zone, const std::string& name, const std::string& value,
                     RecordType type);

  // As above, for the host's record as `choice` picks it (Listing::Select
  // with its line and record id), and, with `choice.kept_id`, the record of
  // that id when the listing does not show it. With `choice.create`, a host
  // whose record is missing gets one made (Provider::Create) on its line
  // (kDefaultLine when it names none) with `value`: once per pass for one
  // name, type and line of a listing, a second host on it taking the made
  // record as the first one left it (or the create's failure, its hold
  // told to the first host only). Fails with Create's failure too.
  BringResult Bring(const std::string& zone, const std::string& name, const std::string& value,
                    RecordType type, const RecordChoice& choice);

 private:
  Provider& provider_;
  std::unordered_map<std::string, ListingResult> listings_;
  // (listing key, record id) -> the value this pass set the record to: a
  // second host on the same record sends nothing more.
  std::unordered_map<std::string, std::string> set_;
  // (listing key, name, type, line) -> the id of the record this pass
  // created there, or the create's failure: a second host on it asks for
  // nothing more.
  std::unordered_map<std::string, CreateResult> created_;
};

}  // namespace vexal

#endif  // VEXAL_PROVIDER_PROVIDER_H_
