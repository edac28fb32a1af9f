// A local stand-in of the DNSPod API and of the public-address echo
// service, over HTTPS, for tests, benchmarks and demos.
//
// It answers
//   POST /Record.List    domain, format, login_token; optional offset (0)
//                        and length (3000, at most 3000): one page of the
//                        zone, with info.record_total the zone's count
//   POST /Record.Ddns    domain, format, login_token, record_id, record_line,
//                        sub_domain, value (an IPv4 address)
//   POST /Record.Modify  domain, format, login_token, record_id, record_line,
//                        record_type, sub_domain, value, and optional ttl
//                        (1 to 604800; 600 when absent), mx, status
//                        ("enable" or "disable"), weight (0 to 100): the
//                        record is rewritten, as DNSPod does, so a field not
//                        sent takes its default (sub_domain "@", ttl 600,
//                        status "enable": the record enabled, no weight:
//                        the weight listed as null; a weight sent is listed
//                        as a number); the value must be an address of the
//                        type
//   POST /Record.Create  domain, format, login_token, record_line,
//                        record_type (A or AAAA), value, and optional
//                        sub_domain ("@" when absent): a new enabled record
//                        with the zone's TTL (600), its id the largest in
//                        any zone plus one (at least 1000000) in
//                        record.id (text); refused with code 104 when a
//                        record of the name, type, line and value exists,
//                        500025 when the name has
//                        Options::records_per_name records of the type on
//                        the line already, 26 for a line not in
//                        Options::lines
// from an in-memory set of zones, with DNSPod-like JSON replies;
//   POST /  DNSPod's current API (API 3.0, version 2021-03-23): the action
//           in X-TC-Action, its parameters a JSON object in the body, the
//           reply {"Response": {..., "RequestId": "..."}} (an error as
//           Response.Error {Code, Message}), always with status 200:
//     DescribeRecordList  Domain; optional Subdomain and RecordType (exact
//                         matches), Offset (0) and Limit (100, at most
//                         3000): RecordCountInfo {SubdomainCount,
//                         TotalCount, ListCount} and RecordList, each
//                         record with RecordId, TTL and MX as numbers;
//                         no match: ResourceNotFound.NoDataOfRecord
//     ModifyDynamicDNS    Domain, RecordId, RecordLine, Value (an address
//                         of the record's type); optional SubDomain ("@"
//                         when absent), RecordLineId, Ttl (the zone's 600
//                         when absent, as the provider does): RecordId
//     ModifyRecord        Domain, RecordType (A or AAAA), RecordLine,
//                         Value, RecordId; optional SubDomain ("@"),
//                         RecordLineId, MX, TTL (600), Weight, Status
//                         (ENABLE), Remark; the record is rewritten whole:
//                         RecordId
//     CreateRecord        Domain, RecordType (A or AAAA), RecordLine,
//                         Value; optional SubDomain ("@"): RecordId, the
//                         record made as Record.Create makes it, refused
//                         alike with InvalidParameter.DomainRecordExist,
//                         LimitExceeded.SubdomainRollLimit and
//                         InvalidParameter.RecordLineInvalid
//           on the same zones as the form API; a parameter the action does
//           not know is UnknownParameter, one of the wrong JSON type
//           InvalidParameter. Every request is signed (TC3-HMAC-SHA256,
//           vexal/provider/tc3_signer.h) and checked as the provider checks it, in this
//           order: an Authorization header not of the form
//           (AuthFailure.InvalidAuthorization), a SecretId it does not know
//           (AuthFailure.SecretIdNotFound), an X-TC-Timestamp more than 300
//           s off its clock (AuthFailure.SignatureExpire), a signature that
//           is not that of the request as received (its Host, Content-Type,
//           X-TC-Action and body, service "dnspod") with the SecretId's key
//           (AuthFailure.SignatureFailure); then the version (NoSuchVersion)
//           and the action (InvalidAction);
//   GET /  with the echo text (the caller's "public address").
// A record made by Record.Create or CreateRecord stays out of every listing
// (Record.List and DescribeRecordList) for Options::listing_lag after it
// was made (SetListingLag), as the provider's index lags behind a create;
// it can be changed by its id all the same, and Zones() holds it.
// Every reply carries a Date header from the stand-in's clock: the system
// clock moved by Options::clock_offset (SetClockOffset).
// With Options::dyndns2 it also answers the dyndns2 update protocol of
// other DDNS clients (for benchmarks against them):
//   GET /nic/update?hostname=H&myip=IP  with basic auth
// API calls are checked the way the provider checks them: a User-Agent of
// the form "Name/Version (e-mail)" (else code "-15"), the login token
// (else code "-1"), and "format" = "json" (else an XML reply).
//
// Every request is recorded before it is answered. TLS handshakes are
// counted once per connection. Faults can be injected per path.
#ifndef TESTING_STANDIN_H_
#define TESTING_STANDIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexal/error.h"

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

using Json = nlohmann::ordered_json;
using vexal::Result;
using vexal::Status;

// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // target without the query
  // Header lines as received (names in the case sent), sorted by name
  // without regard to case; repeated names keep their order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw body bytes, after any transfer decoding
  int connection = -1;  // the client's port: one value per TCP connection
  // When the stand-in had read it whole (the monotonic clock), before it
  // answered.
  std::chrono::steady_clock::time_point received{};

  // Number of header lines named `name` (any case).
  size_t HeaderCount(const std::string& name) const;
  // Value of the first header line named `name` (any case), or "".
  std::string Header(const std::string& name) const;
};

// A fault to inject into the answer of one path.
struct Fault {
  enum class Kind {
    kDelay,          // wait `delay` before the answer, then answer normally
    kStallBody,      // send the headers and half the body, then hold the
                     // rest back for `delay` (zero: until Stop), then close
    kCloseMidBody,   // send the headers and half the body, then close
    kHtml,           // status `status` with an HTML page; no action done
    kBody,           // status `status` with `body` verbatim (JSON for the
                     // API, plain text for the echo); no action done
    kTruncatedJson,  // the normal reply cut after half its bytes
    kCode,           // status.code `code`, status.message `message` unless
                     // it is absent; no action done
    kNumberCode,     // status.code written as the JSON number 1
    kNumberTtl,      // every record's "ttl" written as a JSON number
    kNoRecords,      // the "records" key left out
    kResetMidBody,   // send the headers and half the body, then reset the
                     // connection (TCP RST)
    kStream,         // status `status` and a body of `size` bytes, `body`
                     // repeated ("x" when empty), made as it is sent; with
                     // its length declared unless `chunked`, and held back
                     // `delay` after the headers. `size` 0 or less: chunked
                     // and without end, until the client goes or Stop. No
                     // action done.
  };
  Kind kind = Kind::kDelay;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::string body;
  std::string code = "-1";
  std::optional<std::string> message;
  long long size = 0;    // kStream
  bool chunked = false;  // kStream
  // Number of requests the fault applies to; 0 or less: every request
  // until the faults are cleared.
  int times = 1;

  // Reads a fault from JSON: {"kind": "stall_body" | "delay" |
  // "close_mid_body" | "html" | "body" | "truncated_json" | "code" |
  // "number_code" | "number_ttl" | "no_records" | "reset_mid_body" |
  // "stream", "delay_ms": n, "status": n, "body": s, "code": s,
  // "message": s, "size": n, "chunked": b, "times": n}.
  static Result<Fault> FromJson(const Json& json);
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, see Standin::port()
  std::string cert_file;
  std::string key_file;
  std::string token = "13490,6b5976c68aba5b14a0558b77c17c3932";
  std::string echo_text = "203.0.113.7";
  // How long an idle connection is kept open for a further request.
  std::chrono::seconds keep_alive{5};
  // Answers GET /nic/update (dyndns2): with the basic-auth credentials
  // dyndns2_user:dyndns2_password, "good IP" when host H's address changes
  // to IP (the caller's address when myip is absent) and "nochg IP" when
  // it already is IP; "badauth" with status 401 on other credentials;
  // "notfqdn" without a host name. Off: that path answers 404.
  bool dyndns2 = false;
  std::string dyndns2_user = "bench";
  std::string dyndns2_password = "secret";
  // API 3.0: the SecretId -> SecretKey pairs whose signatures it takes.
  std::map<std::string, std::string> secrets = {
      {"AKIDvexalStandinSecretId000000000000", "vexalStandinSecretKey00000000000"}};
  // How far the stand-in's clock is ahead of the system clock (behind when
  // negative).
  std::chrono::seconds clock_offset{0};
  // The lines the zones' plan offers, by name.
  std::set<std::string> lines = {"默认", "电信", "联通", "移动", "境外"};
  // The most records of one name and type on one line that a create makes.
  int records_per_name = 10;
  // How long a record made stays out of the listings.
  std::chrono::milliseconds listing_lag{0};
};

// A record with all fourteen fields DNSPod lists, as JSON texts.
Json MakeRecord(const std::string& id, const std::string& name,
                const std::string& type, const std::string& value,
                const std::string& line = "默认", const std::string& ttl = "600");

// The stand-in server. Thread-safe: every method may be called from any
// thread while the server runs; mu_ guards the zones, texts, faults, the
// recorded requests, the API 3.0 secrets, the clock offset and the request
// counter.
class Standin {
 public:
  explicit Standin(Options options);
  ~Standin();  // Stop()
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Loads the certificate, binds and starts serving on a thread of its
  // own. Fails when the certificate or the address is not usable.
  Status Start();
  // Closes the listener and every open connection, wakes delayed and
  // stalled answers, and waits for all of them to end. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "https://<host>:<port>" for the listener; an IPv6 host in brackets.
  std::string BaseUrl() const;

  void SetEchoText(std::string text);
  void SetToken(std::string token);
  // API 3.0: takes signatures of `secret_id` with `secret_key` from now on
  // (replacing an earlier key of that SecretId).
  void SetSecret(const std::string& secret_id, const std::string& secret_key);
  // Moves the stand-in's clock to the system clock plus `offset`.
  void SetClockOffset(std::chrono::seconds offset);
  // The stand-in's clock: seconds since the epoch.
  int64_t ClockNow() const;
  // Replaces the records of `domain` (a zone is made if there is none).
  void SetZone(const std::string& domain, std::vector<Json> records);
  // How long each record made from now on stays out of the listings.
  void SetListingLag(std::chrono::milliseconds lag);
  // Replaces the record with the same "id" in `domain`, or appends it.
  void SetRecord(const std::string& domain, Json record);
  // All zones: {"domain": [record, ...], ...}.
  Json Zones() const;
  // Replaces all zones from {"domain": [record, ...], ...}.
  Status SetZones(const Json& zones);

  // Injects `fault` into answers of `path` ("/Record.List", "/Record.Ddns",
  // "/Record.Modify", "/" for the echo) or of an API 3.0 action, named
  // without a "/" ("DescribeRecordList", "ModifyDynamicDNS",
  // "ModifyRecord"), replacing an earlier fault of that path. API 3.0
  // answers every kind but kNumberCode and kNumberTtl; its kCode is
  // Response.Error with Code `code` and Message `message` ("" when absent),
  // given after the signature is checked (a request refused for its
  // signature uses up one of the fault's times all the same), and
  // kNoRecords leaves RecordList out.
  void InjectFault(const std::string& path, Fault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Completed TLS handshakes, one per connection; and how many of those
  // resumed an earlier session.
  int Handshakes() const { return handshakes_.load(); }
  int ResumedHandshakes() const { return resumed_.load(); }
  // The key-exchange groups of the completed handshakes, by OpenSSL's
  // name ("x25519", "secp384r1"), with how many handshakes used each. The
  // stand-in prefers X25519, then P-256, P-384 and P-521, as public HTTPS
  // servers do; it takes the group of the client's key share when it has
  // one of those (OpenSSL 3.0 asks for another share only when it has
  // none), so the client's own list decides.
  std::map<std::string, int> Groups() const;

 private:
  friend struct SslHooks;  // counts handshakes, tracks connections
  struct Answer;
  using Form = std::map<std::string, std::string>;

  void Handle(const httplib::Request& req, httplib::Response& res);
  Answer Dispatch(const httplib::Request& req, const std::optional<Fault>& fault);
  Json RecordList(const Form& form);
  Json RecordDdns(const Form& form);
  Json RecordModify(const Form& form);
  Json RecordCreate(const Form& form);
  // Why a create of the record `name` of type `type` on `line` with `value`
  // in `domain` is refused; nullopt when it is not. mu_ held.
  enum class CreateRefusal { kNoZone, kType, kValue, kLine, kExists, kLimit };
  std::optional<CreateRefusal> refuseCreateLocked(const std::string& domain,
                                                  const std::string& name,
                                                  const std::string& type,
                                                  const std::string& line,
                                                  const std::string& value);
  // Makes that record; returns its id. mu_ held.
  std::string createLocked(const std::string& domain, const std::string& name,
                           const std::string& type, const std::string& line,
                           const std::string& value);
  // Whether `record` of `domain` is listed now (not made within the lag).
  // mu_ held.
  bool listedLocked(const std::string& domain, const Json& record) const;
  // API 3.0: the answer of POST /.
  Answer Api3(const httplib::Request& req, const std::optional<Fault>& fault);
  // The code and message of a refused signature; nullopt when it holds.
  std::optional<std::pair<std::string, std::string>> CheckSignature(
      const httplib::Request& req);
  // The Response fields of an action with the parameters `params` (a JSON
  // object). A refusal is thrown as an Api3Refusal (standin.cc), which Api3
  // turns into Response.Error.
  Json DescribeRecordList(const Json& params);
  Json ModifyDynamicDns(const Json& params);
  Json ModifyRecordApi3(const Json& params);
  Json CreateRecordApi3(const Json& params);
  Answer Dyndns2Update(const httplib::Request& req);
  std::optional<Fault> TakeFault(const std::string& path);
  // Answers with the body of a kStream fault.
  void Stream(const Fault& fault, const char* content_type,
              httplib::Response& res);
  bool stopping() const;
  // Waits until `until` or Stop, whichever comes first; false after Stop.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  void TrackConnection(int fd, bool open);
  // Resets (TCP RST) the open connection whose client port is `peer_port`.
  void AbortConnection(int peer_port);

  const Options options_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;  // signalled by Stop, under mu_
  bool stopping_ = false;
  std::string echo_text_;
  std::string token_;
  std::map<std::string, std::vector<Json>> zones_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::string> dyndns2_hosts_;  // host -> address
  std::map<std::string, std::string> secrets_;        // SecretId -> SecretKey
  std::chrono::seconds clock_offset_{0};
  std::chrono::milliseconds listing_lag_{0};
  // (domain, id) -> when the record made stops being left out of listings
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>
      unlisted_until_;
  uint64_t next_request_id_ = 1;  // API 3.0 RequestId
  std::vector<RecordedRequest> requests_;

  std::mutex conn_mu_;           // guards open_fds_
  std::set<int> open_fds_;       // sockets of TLS connections not yet freed
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex groups_mu_;     // guards groups_
  std::map<std::string, int> groups_;  // see Groups()
};

// Runs the accept loop of `server`, already bound, on a new thread, and
// returns that thread once the loop runs (or has ended early): a server
// ignores stop() until its loop runs.
std::thread StartAcceptLoop(httplib::Server& server);

}  // namespace testing_support

#endif  // TESTING_STANDIN_H_
