// The client of DNSPod's current API (Tencent Cloud API 3.0, version
// 2021-03-23), signed with an API key pair (TC3-HMAC-SHA256,
// vexal/provider/tc3_signer.h): a Provider beside the legacy form API's client.
//
// Every request is a POST of a JSON object to "/" of the endpoint, with the
// signer's headers (Content-Type, Host, X-TC-Action, X-TC-Version,
// X-TC-Timestamp, Authorization) and the transport's User-Agent.
//
//   listing   DescribeRecordList {"Domain","Subdomain","RecordType"}: the
//             records of one host and type, whatever the zone's size; when
//             RecordCountInfo.TotalCount says there are more than the reply
//             holds, the next pages with "Offset" and "Limit" (kListPage),
//             up to kMaxListPages requests. ResourceNotFound.NoDataOfRecord
//             is an empty listing (the host is then "record not found").
//   change    ModifyDynamicDNS {"Domain","SubDomain","RecordId",
//             "RecordLine","Value","Ttl"}, for A and AAAA alike (it takes
//             both): the record's listed line and TTL are sent, so that the
//             owner's line and TTL are kept (left out, the TTL would become
//             the zone's). It takes no status or weight and keeps the
//             record's own: a disabled record stays disabled.
//   create    CreateRecord {"Domain","SubDomain","RecordType","RecordLine",
//             "Value"}, the TTL left to the zone's default: its RecordId.
//             A refusal of the record (InvalidParameter.DomainRecordExist,
//             LimitExceeded.SubdomainRollLimit,
//             InvalidParameter.RecordLineInvalid, ...) fails the call
//             (kAnswered) with "create record error".
//
// Clock. The provider refuses a time stamp more than five minutes off its
// own clock (AuthFailure.SignatureExpire), as a router without a real-time
// clock sends until its time is set. On that refusal the client takes the
// provider's time from the reply's Date header, keeps the offset for every
// later request, writes one line saying how far the local clock is off, and
// signs the request again at once: once per request. The line is written
// once per change of the kept offset: a refusal whose Date puts the offset
// within kOffsetSlack of the kept one, or one of a request signed before
// another request's refusal changed the offset (two in flight, refused
// together), changes nothing and writes nothing; its request is signed
// again with the kept offset. A refusal that persists, or one without a
// readable Date, is a refusal like those below.
//
// Success. A reply counts as one only when it confirms the request: a
// RequestId, no Response.Error, and for the change the RecordId asked for
// where the reply names one, for the create a RecordId (Api3Confirms). Any other reply without an
// error code ("{}", no "Response", an empty RequestId) fails the call as an
// undecodable one does (kAnswered), and the host is not taken for updated.
//
// Refusals. AuthFailure and AuthFailure.* (SignatureExpire as above),
// UnauthorizedOperation* and RequestLimitExceeded* hold the client as the
// legacy hold codes do (RequestGate: 5 minutes doubling to an hour, no
// request while it lasts, at most two in flight, one while the key is
// unproven), with the error code in the hold line. Any other error fails
// the call (kAnswered): the listing with the error's message, the change
// with "update record error".
//
// The secret key never leaves the signer: only signatures go out, and no
// error text or line holds it.
#ifndef VEXAL_PROVIDER_API3_H_
#define VEXAL_PROVIDER_API3_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vexal/clock.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/mutex.h"
#include "vexal/provider/provider.h"
#include "vexal/provider/gate.h"
#include "vexal/provider/tc3_signer.h"

namespace vexal {

// "本地时钟比DNSPod慢<N>秒，此后按DNSPod的时间签名请求\n" when the local
// clock is behind the provider's by N seconds (`offset` = N > 0), "…快<N>秒…"
// when ahead.
std::string ClockOffsetLine(int64_t offset);

// Seconds since the epoch on the system's clock.
int64_t SystemSeconds();

// How far (in seconds, either way) a refused time stamp's reply may put the
// provider's clock from the kept offset and still count as the same offset:
// the Date header has whole seconds, and a reply takes a while to come.
inline constexpr int64_t kOffsetSlack = 5;

// Thread-safe, as the legacy client: the signer is read-only, clock_mu_
// guards the offset and its count of changes (held only to read or change
// them, never across an exchange or while a line is written), the gate
// guards itself.
class Api3Client : public Provider {
 public:
  // `endpoint` is the URL without a trailing "/"
  // ("https://dnspod.tencentcloudapi.com" in the program); its host (and
  // port, when it names one) is the Host signed and sent. `http`, `logger`
  // and `clock` (which times the holds) must outlive the client; `now`
  // gives the local time stamp, in seconds since the epoch; `refusals` is
  // the process's RefusalLedger (null: the client's own).
  Api3Client(std::string_view secret_id, std::string_view secret_key, HttpClient& http,
             std::string endpoint, Logger& logger, Clock& clock = SteadyClock(),
             std::function<int64_t()> now = SystemSeconds,
             std::shared_ptr<RefusalLedger> refusals = nullptr);

  // Provider. A listing holds one host's records of one type.
  std::string ListingKey(const std::string& zone, const std::string& name,
                         RecordType type) const override;
  ListingResult List(const std::string& zone, const std::string& name,
                     RecordType type) override;
  ProviderStatus Set(const std::string& zone, const Record& record,
                   const std::string& name, const std::string& value,
                   RecordType type) override;
  CreateResult Create(const std::string& zone, const std::string& name, RecordType type,
                      const std::string& line, const std::string& value) override;
  bool OnHold() override { return gate_.OnHold(); }
  std::optional<std::chrono::nanoseconds> HoldLeft() override { return gate_.HoldLeft(); }

  // The offset in seconds added to the local clock for the time stamps:
  // 0 until a refused time stamp has changed it.
  int64_t ClockOffset() const;

 private:
  // What a decoder read of a reply: its status (a syntax or type error),
  // Response.Error's code and message, and whether the reply confirms the
  // request (Api3Confirms), which counts when the code is empty.
  struct Decoded {
    Status status;
    std::string code;
    std::string message;
    Status confirmed;
  };
  using Decoder = std::function<Decoded(std::string_view body)>;

  // One admitted request of `action` with `payload`: signed, sent, signed
  // again once on a refused time stamp, its reply decoded by `decode` and
  // judged. Fails as described above; `failure` is the text of an error
  // that is neither a refusal nor ResourceNotFound.NoDataOfRecord (empty:
  // the error's message), which sets `not_found` and succeeds. A reply
  // without an error code that does not confirm the request fails as an
  // undecodable one does (kAnswered), and proves nothing to the gate.
  ProviderStatus exchange(std::string_view action, const std::string& payload,
                        const Decoder& decode, const std::string& failure, bool& not_found);

  // The kept offset, and how many times it had changed when it was read.
  struct KeptOffset {
    int64_t seconds = 0;
    uint64_t changes = 0;
  };
  KeptOffset keptOffset() const EXCLUDES(clock_mu_);

  // Keeps `measured` (the provider's clock less the local one, from the
  // refusal of a request signed with `signed_with`) unless another refusal
  // changed the offset since `signed_with` was read, or `measured` is
  // within kOffsetSlack of the kept offset. Returns whether it was kept.
  bool learnOffset(int64_t measured, const KeptOffset& signed_with) EXCLUDES(clock_mu_);

  const Tc3Signer signer_;
  HttpClient& http_;
  const std::string url_;   // the endpoint and "/"
  const std::string host_;  // the Host header's value
  Logger& logger_;
  const std::function<int64_t()> now_;
  mutable Mutex clock_mu_;
  int64_t offset_ GUARDED_BY(clock_mu_) = 0;           // added to the local clock's time stamps
  uint64_t offset_changes_ GUARDED_BY(clock_mu_) = 0;  // times offset_ was changed
  RequestGate gate_;
};

}  // namespace vexal

#endif  // VEXAL_PROVIDER_API3_H_
