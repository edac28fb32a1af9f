#include "testing/standin.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <regex>
#include <string_view>
#include <strings.h>

#include "testing/doubles.h"
#include "vexal/http_date.h"
#include "vexal/provider/tc3_signer.h"

namespace testing_support {

using vexal::Fail;

// ---------------------------------------------------------------- helpers

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";
// The most a streamed body sends in one piece.
constexpr size_t kStreamChunk = 64 * 1024;
// The most records one Record.List reply holds.
constexpr size_t kListPage = 3000;

std::string Now() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

Json StatusJson(const std::string& code, const std::optional<std::string>& message) {
  Json status = {{"code", code}};
  if (message) status["message"] = *message;
  status["created_at"] = Now();
  return status;
}

Json ErrorReply(const std::string& code, const std::string& message) {
  return Json{{"status", StatusJson(code, message)}};
}

// Like DNSPod: JSON with every non-ASCII character escaped.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// "Name/Version (e-mail)", the form the provider requires of API clients.
bool ValidUserAgent(const std::string& agent) {
  static const std::regex form(
      R"(^[A-Za-z0-9._-]+/[A-Za-z0-9._+-]+ \([^()\s@]+@[^()\s@]+\)$)");
  return std::regex_match(agent, form);
}

bool ValidIpv4(const std::string& text) {
  static const std::regex form(
      R"(^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$)");
  return std::regex_match(text, form);
}

bool ValidIpv6(const std::string& text) {
  in6_addr address{};
  return text.find('%') == std::string::npos &&
         ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A TTL as Record.Modify takes it: a decimal number of seconds, 1 to a week.
bool ValidTtl(const std::string& text) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long seconds = std::stol(text);
  return seconds >= 1 && seconds <= 604800;
}

// A weight as Record.Modify takes it: a decimal number, 0 to 100.
bool ValidWeight(const std::string& text) {
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(text) <= 100;
}

// The record's id as DNSPod writes it in an update's reply: a number.
Json ReplyId(const std::string& id) {
  const bool digits = std::all_of(id.begin(), id.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!id.empty() && digits && id.size() < 16) return std::stoll(id);
  return id;
}

std::string Field(const std::map<std::string, std::string>& form,
                  const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// The page of a kHtml fault: what a front end sends for `status`.
std::string HtmlPage(int status) {
  const std::string code = std::to_string(status);
  return "<html>\r\n<head><title>" + code + "</title></head>\r\n"
         "<body>\r\n<center><h1>" + code + "</h1></center>\r\n"
         "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

// ------------------------------------------------------ API 3.0 helpers

// An API 3.0 call refused with Response.Error {code, message}.
struct Api3Refusal {
  std::string code;
  std::string message;
};

// Refuses every key of `params` that is not in `known`, as the provider
// does (UnknownParameter).
void RequireKnown(const Json& params, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : params.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw Api3Refusal{"UnknownParameter",
                        "The parameter `" + key + "` is not recognized"};
    }
  }
}

// A text parameter: nullopt when absent; of another JSON type, refused.
std::optional<std::string> TextParam(const Json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  if (!it->is_string()) {
    throw Api3Refusal{"InvalidParameter", std::string("The type of parameter `") +
                                              name + "` is incorrect, it should be String"};
  }
  return it->get<std::string>();
}

// An integer parameter: nullopt when absent; of another JSON type, refused.
std::optional<long long> IntegerParam(const Json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() &&
       it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))) {
    throw Api3Refusal{"InvalidParameter", std::string("The type of parameter `") +
                                              name + "` is incorrect, it should be Integer"};
  }
  return it->get<long long>();
}

template <typename T>
T Required(std::optional<T> value, const char* name) {
  if (!value) {
    throw Api3Refusal{"MissingParameter",
                      std::string("The request is missing a required parameter `") +
                          name + "`"};
  }
  return std::move(*value);
}

// A record of the form API's store as API 3.0 lists it: the store's texts,
// with RecordId, TTL, MX and Weight as numbers.
Json Api3Record(const Json& record) {
  auto text = [&](const char* key) -> std::string {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  auto number = [&](const char* key, long long fallback) -> Json {
    const auto it = record.find(key);
    if (it != record.end() && it->is_number_integer()) return *it;
    const std::string t = text(key);
    if (!t.empty() && t.size() < 19 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::stoll(t);
    }
    return fallback;
  };
  const auto weight = record.find("weight");
  return Json{{"RecordId", number("id", 0)},
              {"Value", text("value")},
              {"Status", text("enabled") == "0" ? "DISABLE" : "ENABLE"},
              {"UpdatedOn", text("updated_on")},
              {"Name", text("name")},
              {"Line", text("line")},
              {"LineId", text("line_id")},
              {"Type", text("type")},
              {"Weight", weight == record.end() || weight->is_null()
                             ? Json(nullptr)
                             : number("weight", 0)},
              {"MonitorStatus", text("monitor_status")},
              {"Remark", text("remark")},
              {"TTL", number("ttl", 600)},
              {"MX", number("mx", 0)},
              {"DefaultNS", text("type") == "NS" && text("name") == "@"}};
}

// The record of `zone` whose "id" is `id`, or refused.
Json& FindRecord(std::vector<Json>& zone, long long id) {
  const std::string text = std::to_string(id);
  for (auto& r : zone) {
    if (r.contains("id") && r["id"].is_string() && r["id"] == text) return r;
  }
  throw Api3Refusal{"InvalidParameter.RecordIdInvalid", "Record id invalid"};
}

// A value of record type `type`, or refused.
void CheckAddress(const std::string& type, const std::string& value) {
  if (type != "A" && type != "AAAA") {
    throw Api3Refusal{"InvalidParameter.RecordTypeInvalid",
                      "This stand-in updates A and AAAA records only"};
  }
  if (!(type == "A" ? ValidIpv4(value) : ValidIpv6(value))) {
    throw Api3Refusal{"InvalidParameter.RecordValueInvalid", "Record value invalid"};
  }
}

long long CheckTtl(long long ttl) {
  if (ttl < 1 || ttl > 604800) {
    throw Api3Refusal{"InvalidParameterValue.TTLInvalid", "TTL invalid"};
  }
  return ttl;
}

// The line id of a line given by name only.
std::string LineIdOf(const std::string& line) { return line == "默认" ? "0" : "10=0"; }

const char* FaultKindName(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kDelay: return "delay";
    case Fault::Kind::kStallBody: return "stall_body";
    case Fault::Kind::kCloseMidBody: return "close_mid_body";
    case Fault::Kind::kHtml: return "html";
    case Fault::Kind::kBody: return "body";
    case Fault::Kind::kTruncatedJson: return "truncated_json";
    case Fault::Kind::kCode: return "code";
    case Fault::Kind::kNumberCode: return "number_code";
    case Fault::Kind::kNumberTtl: return "number_ttl";
    case Fault::Kind::kNoRecords: return "no_records";
    case Fault::Kind::kResetMidBody: return "reset_mid_body";
    case Fault::Kind::kStream: return "stream";
  }
  return "";
}

// Per-connection state kept in the OpenSSL connection object.
struct ConnState {
  Standin* owner;
  int fd;
  bool counted = false;
};

}  // namespace

struct SslHooks {
  static int Index() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &SslHooks::Free);
    return index;
  }

  // Called by OpenSSL whenever a connection object is freed, which the
  // server does before it closes the socket.
  static void Free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* state = static_cast<ConnState*>(ptr);
    if (state == nullptr) return;
    state->owner->TrackConnection(state->fd, false);
    delete state;
  }

  static void Info(const SSL* const_ssl, int where, int) {
    SSL* ssl = const_cast<SSL*>(const_ssl);
    auto* state = static_cast<ConnState*>(SSL_get_ex_data(ssl, Index()));
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && state == nullptr) {
      auto* owner =
          static_cast<Standin*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      state = new ConnState{owner, SSL_get_fd(ssl)};
      SSL_set_ex_data(ssl, Index(), state);
      owner->TrackConnection(state->fd, true);
    }
    // TLS 1.3 reports later messages as handshakes too: count the first.
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && state != nullptr &&
        !state->counted) {
      state->counted = true;
      state->owner->handshakes_.fetch_add(1);
      if (SSL_session_reused(ssl) == 1) state->owner->resumed_.fetch_add(1);
      const char* group =
          SSL_group_to_name(ssl, static_cast<int>(SSL_get_negotiated_group(ssl)));
      std::lock_guard lock(state->owner->groups_mu_);
      ++state->owner->groups_[group != nullptr ? group : "?"];
    }
  }
};

// ----------------------------------------------------------- free helpers

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& header) {
        return strcasecmp(header.first.c_str(), name.c_str()) == 0;
      }));
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

Json MakeRecord(const std::string& id, const std::string& name,
                const std::string& type, const std::string& value,
                const std::string& line, const std::string& ttl) {
  return Json{{"id", id},
              {"ttl", ttl},
              {"value", value},
              {"enabled", "1"},
              {"status", "enabled"},
              {"updated_on", "2024-03-01 12:00:00"},
              {"name", name},
              {"line", line},
              {"line_id", line == "默认" ? "0" : "10=0"},
              {"type", type},
              {"weight", nullptr},
              {"monitor_status", ""},
              {"remark", ""},
              {"use_aqb", "no"},
              {"mx", type == "MX" ? "10" : "0"}};
}

Result<Fault> Fault::FromJson(const Json& json) {
  if (!json.is_object()) return Fail("a fault is a JSON object");
  Fault fault;
  try {
    std::string kind = json.value("kind", "");
    bool known = false;
    for (int k = 0; k <= static_cast<int>(Kind::kStream); ++k) {
      if (kind == FaultKindName(static_cast<Kind>(k))) {
        fault.kind = static_cast<Kind>(k);
        known = true;
      }
    }
    if (!known) return Fail("unknown fault kind \"" + kind + "\"");
    fault.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
    fault.status = json.value("status", 200);
    fault.body = json.value("body", "");
    fault.code = json.value("code", "-1");
    if (json.contains("message")) fault.message = json["message"].get<std::string>();
    fault.size = json.value("size", 0LL);
    fault.chunked = json.value("chunked", false);
    fault.times = json.value("times", 1);
  } catch (const std::exception& e) {
    return Fail(std::string("bad fault: ") + e.what());
  }
  return fault;
}

// ---------------------------------------------------------------- Standin

struct Standin::Answer {
  int status = 200;
  std::string content_type = kJsonType;
  std::string body;
};

Standin::Standin(Options options)
    : options_(std::move(options)),
      echo_text_(options_.echo_text),
      token_(options_.token),
      secrets_(options_.secrets),
      clock_offset_(options_.clock_offset),
      listing_lag_(options_.listing_lag) {}

Standin::~Standin() { Stop(); }

std::string Standin::BaseUrl() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
         std::to_string(port_);
}

std::map<std::string, int> Standin::Groups() const {
  std::lock_guard lock(groups_mu_);
  return groups_;
}

Status Standin::Start() {
  if (server_) return Fail("the stand-in is already started");
  server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                 options_.key_file.c_str());
  if (!server_->is_valid()) {
    server_.reset();
    return Fail("cannot load the certificate " + options_.cert_file +
                " and key " + options_.key_file);
  }
  SSL_CTX* ctx = server_->ssl_context();
  SslHooks::Index();
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_info_callback(ctx, &SslHooks::Info);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) {
    server_.reset();
    return Fail("cannot set the key-exchange groups");
  }

  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Headers and body go out in separate writes: without this, Nagle's
  // algorithm and the client's delayed ACK add 40 ms to every answer.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(options_.keep_alive.count());
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res);
  };
  server_->Get(".*", handler);
  // POST bodies are read here: the server's own reading refuses form
  // bodies over 8 KiB.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
    httplib::Request with_body = req;
    content([&](const char* data, size_t size) {
      with_body.body.append(data, size);
      return true;
    });
    Handle(with_body, res);
  });

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else if (server_->bind_to_port(options_.host, options_.port)) {
    port_ = options_.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    server_.reset();
    return Fail("cannot listen on " + options_.host + ":" +
                std::to_string(options_.port));
  }
  thread_ = StartAcceptLoop(*server_);
  return {};
}

void Standin::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  {
    // Idle keep-alive connections would otherwise hold the workers until
    // their keep-alive time runs out. A socket in the set is still open:
    // it leaves the set before the server closes it.
    std::lock_guard lock(conn_mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void Standin::AbortConnection(int peer_port) {
  std::lock_guard lock(conn_mu_);
  for (int fd : open_fds_) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
      continue;
    }
    int port = -1;
    if (peer.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    }
    if (port != peer_port) continue;
    // Disconnecting a connected TCP socket sends RST at once and leaves
    // the descriptor valid (and unconnected) for the server to close.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
  }
}

void Standin::TrackConnection(int fd, bool open) {
  std::lock_guard lock(conn_mu_);
  if (open) {
    open_fds_.insert(fd);
  } else {
    open_fds_.erase(fd);
  }
}

bool Standin::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  stop_cv_.wait_until(lock, until, [this] { return stopping_; });
  return !stopping_;
}

void Standin::SetEchoText(std::string text) {
  std::lock_guard lock(mu_);
  echo_text_ = std::move(text);
}

void Standin::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void Standin::SetSecret(const std::string& secret_id, const std::string& secret_key) {
  std::lock_guard lock(mu_);
  secrets_[secret_id] = secret_key;
}

void Standin::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard lock(mu_);
  clock_offset_ = offset;
}

int64_t Standin::ClockNow() const {
  std::chrono::seconds offset;
  {
    std::lock_guard lock(mu_);
    offset = clock_offset_;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int64_t>((now + offset).count());
}

void Standin::SetZone(const std::string& domain, std::vector<Json> records) {
  std::lock_guard lock(mu_);
  zones_[domain] = std::move(records);
}

void Standin::SetListingLag(std::chrono::milliseconds lag) {
  std::lock_guard lock(mu_);
  listing_lag_ = lag;
}

void Standin::SetRecord(const std::string& domain, Json record) {
  std::lock_guard lock(mu_);
  auto& records = zones_[domain];
  if (record.contains("id")) {
    for (auto& existing : records) {
      if (existing.contains("id") && existing["id"] == record["id"]) {
        existing = std::move(record);
        return;
      }
    }
  }
  records.push_back(std::move(record));
}

Json Standin::Zones() const {
  std::lock_guard lock(mu_);
  Json zones = Json::object();
  for (const auto& [domain, records] : zones_) zones[domain] = records;
  return zones;
}

Status Standin::SetZones(const Json& zones) {
  if (!zones.is_object()) return Fail("zones are a JSON object");
  std::map<std::string, std::vector<Json>> parsed;
  for (const auto& [domain, records] : zones.items()) {
    if (!records.is_array()) return Fail("the zone " + domain + " is no array");
    for (const auto& record : records) {
      if (!record.is_object()) return Fail("a record of " + domain + " is no object");
    }
    parsed[domain] = records.get<std::vector<Json>>();
  }
  std::lock_guard lock(mu_);
  zones_ = std::move(parsed);
  return {};
}

void Standin::InjectFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(path, std::move(fault));
}

void Standin::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> Standin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Standin::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<Fault> Standin::TakeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

void Standin::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{req.method, req.target, req.path, {}, req.body,
                           req.remote_port, std::chrono::steady_clock::now()};
  for (const auto& [name, value] : req.headers) {
    // The server adds these itself; they were not on the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
        name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    recorded.headers.emplace_back(name, value);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(recorded));
  }

  // Every answer, whatever it is, says the time of the stand-in's clock.
  res.set_header("Date", vexal::FormatHttpDate(ClockNow()));

  // API 3.0 faults are per action, the others per path.
  const bool api3 = req.method == "POST" && req.path == "/";
  std::optional<Fault> fault =
      TakeFault(api3 ? req.get_header_value("X-TC-Action") : req.path);
  using Kind = Fault::Kind;
  if (fault && fault->kind == Kind::kDelay) {
    WaitUntil(std::chrono::steady_clock::now() + fault->delay);
  }

  if (fault && fault->kind == Kind::kStream) {
    Stream(*fault, req.path == "/" && !api3 ? "text/plain" : kJsonType, res);
    return;
  }

  Answer answer;
  try {
    answer = Dispatch(req, fault);
  } catch (const std::exception& e) {
    answer = Answer{500, "text/plain", std::string("stand-in error: ") + e.what()};
  }
  if (fault && fault->kind == Kind::kTruncatedJson) {
    answer.body.resize(answer.body.size() / 2);
  }

  res.status = answer.status;
  if (!fault || (fault->kind != Kind::kStallBody &&
                 fault->kind != Kind::kCloseMidBody &&
                 fault->kind != Kind::kResetMidBody)) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // The whole length is declared, half the body is sent, then the rest is
  // held back (stall), or the connection is closed or reset.
  bool stall = fault->kind == Kind::kStallBody;
  bool reset = fault->kind == Kind::kResetMidBody;
  int peer_port = req.remote_port;
  std::chrono::milliseconds hold = fault->delay;
  auto body = std::make_shared<std::string>(std::move(answer.body));
  res.set_content_provider(
      body->size(), answer.content_type,
      [this, body, stall, reset, peer_port, hold](size_t offset, size_t,
                                                  httplib::DataSink& sink) {
        size_t half = body->size() / 2;
        if (offset < half && !sink.write(body->data() + offset, half - offset)) {
          return false;
        }
        if (reset) AbortConnection(peer_port);
        if (stall) {
          auto until = hold.count() > 0
                           ? std::chrono::steady_clock::now() + hold
                           : std::chrono::steady_clock::time_point::max();
          WaitUntil(until);
        }
        return false;
      });
}

void Standin::Stream(const Fault& fault, const char* content_type,
                     httplib::Response& res) {
  res.status = fault.status;
  // Every chunk is a slice of one block that holds the pattern repeated,
  // starting where the pattern is at that offset.
  const std::string pattern = fault.body.empty() ? "x" : fault.body;
  auto block = std::make_shared<std::string>();
  while (block->size() < kStreamChunk + pattern.size()) *block += pattern;
  auto slice = [block, period = pattern.size()](size_t offset, size_t length) {
    return std::string_view(*block).substr(offset % period,
                                           std::min(length, kStreamChunk));
  };
  const std::chrono::milliseconds hold = fault.delay;
  if (fault.size > 0 && !fault.chunked) {
    res.set_content_provider(
        static_cast<size_t>(fault.size), content_type,
        [this, slice, hold](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset == 0 && hold.count() > 0 &&
              !WaitUntil(std::chrono::steady_clock::now() + hold)) {
            return false;
          }
          const std::string_view chunk = slice(offset, length);
          return !stopping() && sink.write(chunk.data(), chunk.size());
        });
    return;
  }
  const size_t total = fault.size > 0 ? static_cast<size_t>(fault.size) : 0;
  res.set_chunked_content_provider(
      content_type,
      [this, slice, total, hold](size_t offset, httplib::DataSink& sink) {
        if (offset == 0 && hold.count() > 0 &&
            !WaitUntil(std::chrono::steady_clock::now() + hold)) {
          return false;
        }
        if (total != 0 && offset >= total) {
          sink.done();
          return true;
        }
        const size_t left = total != 0 ? total - offset : kStreamChunk;
        const std::string_view chunk = slice(offset, left);
        return !stopping() && sink.write(chunk.data(), chunk.size());
      });
}

bool Standin::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

Standin::Answer Standin::Dispatch(const httplib::Request& req,
                                  const std::optional<Fault>& fault) {
  using Kind = Fault::Kind;
  bool api = req.method == "POST" &&
             (req.path == "/Record.List" || req.path == "/Record.Ddns" ||
              req.path == "/Record.Modify" || req.path == "/Record.Create");
  if (req.method == "GET" && req.path == "/") {
    if (fault && fault->kind == Kind::kBody) {
      return Answer{fault->status, "text/plain", fault->body};
    }
    std::lock_guard lock(mu_);
    return Answer{200, "text/plain", echo_text_};
  }
  if (req.method == "POST" && req.path == "/") return Api3(req, fault);
  if (options_.dyndns2 && req.method == "GET" && req.path == "/nic/update") {
    return Dyndns2Update(req);
  }
  if (!api) {
    return Answer{404, "text/html",
                  "<html><body><h1>404 Not Found</h1></body></html>\n"};
  }
  if (fault && fault->kind == Kind::kHtml) {
    return Answer{fault->status, "text/html", HtmlPage(fault->status)};
  }
  if (fault && fault->kind == Kind::kBody) {
    return Answer{fault->status, kJsonType, fault->body};
  }

  Json reply;
  Form form;
  bool repeated = false;
  for (auto& [name, value] : DecodeForm(req.body)) {
    repeated = repeated || form.count(name) != 0;
    form.emplace(name, value);
  }
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  if (!ValidUserAgent(req.get_header_value("User-Agent"))) {
    reply = ErrorReply("-15", "User-Agent is not of the form Name/Version (e-mail): client banned");
  } else if (Field(form, "format") != "json") {
    return Answer{200, "text/xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dnspod><status>"
                  "<code>-1</code><message>This stand-in answers format=json "
                  "only</message></status></dnspod>\n"};
  } else if (repeated) {
    reply = ErrorReply("-1", "A parameter was given twice");
  } else if (Field(form, "login_token") != token) {
    reply = ErrorReply("-1", "Login fail, please check login info");
  } else if (fault && fault->kind == Kind::kCode) {
    reply = Json{{"status", StatusJson(fault->code, fault->message)}};
  } else if (req.path == "/Record.List") {
    reply = RecordList(form);
  } else if (req.path == "/Record.Modify") {
    reply = RecordModify(form);
  } else if (req.path == "/Record.Create") {
    reply = RecordCreate(form);
  } else {
    reply = RecordDdns(form);
  }

  if (fault && fault->kind == Kind::kNumberCode && reply.contains("status")) {
    reply["status"]["code"] = 1;
  }
  if (fault && fault->kind == Kind::kNumberTtl && reply.contains("records")) {
    for (auto& record : reply["records"]) {
      std::string ttl = record.value("ttl", "600");
      record["ttl"] = std::atoi(ttl.c_str());
    }
  }
  if (fault && fault->kind == Kind::kNoRecords) reply.erase("records");
  return Answer{200, kJsonType, Dump(reply)};
}

Json Standin::RecordList(const Form& form) {
  std::string domain = Field(form, "domain");
  Json reply;
  {
    std::lock_guard lock(mu_);
    auto zone = zones_.find(domain);
    if (zone == zones_.end()) {
      reply = ErrorReply("6", "Domain id invalid");
    } else if (zone->second.empty()) {
      reply = ErrorReply("10", "No records");
    } else {
      // One page: from "offset" (0), "length" records (at most and by
      // default kListPage), as DNSPod pages a zone larger than that; the
      // counts are the zone's.
      std::vector<const Json*> listed;
      for (const Json& r : zone->second) {
        if (listedLocked(domain, r)) listed.push_back(&r);
      }
      const size_t count = listed.size();
      const auto number = [&form](const char* name, size_t fallback) {
        const std::string text = Field(form, name);
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
          return fallback;
        }
        return static_cast<size_t>(std::stoul(text));
      };
      const size_t offset = std::min(number("offset", 0), count);
      const size_t length = std::min(number("length", kListPage), kListPage);
      Json page = Json::array();
      for (size_t i = offset; i < count && i - offset < length; ++i) {
        page.push_back(*listed[i]);
      }
      reply = Json{
          {"status", StatusJson("1", "Action completed successful")},
          {"domain",
           {{"id", "3178511"},
            {"name", domain},
            {"punycode", domain},
            {"grade", "DP_Free"},
            {"owner", "owner@example.org"},
            {"ext_status", ""},
            {"ttl", 600},
            {"min_ttl", 600},
            {"dnspod_ns", {"f1g1ns1.dnspod.net", "f1g1ns2.dnspod.net"}},
            {"status", "enable"}}},
          {"info",
           {{"sub_domains", std::to_string(count)},
            {"record_total", std::to_string(count)},
            {"records_num", std::to_string(page.size())}}},
          {"records", std::move(page)}};
    }
  }
  return reply;
}

Standin::Answer Standin::Dyndns2Update(const httplib::Request& req) {
  const auto expected = httplib::make_basic_authentication_header(
      options_.dyndns2_user, options_.dyndns2_password);
  if (req.get_header_value("Authorization") != expected.second) {
    return Answer{401, "text/plain", "badauth"};
  }
  const std::string host = req.get_param_value("hostname");
  if (host.empty()) return Answer{200, "text/plain", "notfqdn"};
  std::string address = req.get_param_value("myip");
  if (address.empty()) address = req.remote_addr;
  std::lock_guard lock(mu_);
  std::string& stored = dyndns2_hosts_[host];
  const bool same = stored == address;
  stored = address;
  return Answer{200, "text/plain", (same ? "nochg " : "good ") + address};
}

Json Standin::RecordDdns(const Form& form) {
  std::string domain = Field(form, "domain");
  std::string id = Field(form, "record_id");
  std::string line = Field(form, "record_line");
  std::string sub_domain = Field(form, "sub_domain");
  std::string value = Field(form, "value");
  Json reply;
  std::lock_guard lock(mu_);
  auto zone = zones_.find(domain);
  Json* record = nullptr;
  if (zone != zones_.end()) {
    for (auto& r : zone->second) {
      if (r.contains("id") && r["id"].is_string() && r["id"] == id) record = &r;
    }
  }
  if (zone == zones_.end()) {
    reply = ErrorReply("6", "Domain id invalid");
  } else if (record == nullptr) {
    reply = ErrorReply("8", "Record id invalid");
  } else if (line.empty()) {
    reply = ErrorReply("17", "Record line invalid");
  } else if (!ValidIpv4(value)) {
    reply = ErrorReply("21", "Record value invalid");
  } else {
    if (!sub_domain.empty()) (*record)["name"] = sub_domain;
    (*record)["value"] = value;
    (*record)["line"] = line;
    (*record)["updated_on"] = Now();
    reply = Json{{"status", StatusJson("1", "Action completed successful")},
                 {"record",
                  {{"id", ReplyId(id)},
                   {"name", (*record).value("name", "")},
                   {"value", value}}}};
  }
  return reply;
}

Json Standin::RecordModify(const Form& form) {
  const std::string domain = Field(form, "domain");
  const std::string id = Field(form, "record_id");
  const std::string line = Field(form, "record_line");
  const std::string type = Field(form, "record_type");
  const std::string value = Field(form, "value");
  // Fields not sent take their defaults: the record is rewritten whole.
  const std::string name =
      form.contains("sub_domain") ? Field(form, "sub_domain") : "@";
  const std::string ttl = form.contains("ttl") ? Field(form, "ttl") : "600";
  const std::string status = form.contains("status") ? Field(form, "status") : "enable";
  const std::optional<std::string> weight =
      form.contains("weight") ? std::optional(Field(form, "weight")) : std::nullopt;
  std::lock_guard lock(mu_);
  auto zone = zones_.find(domain);
  Json* record = nullptr;
  if (zone != zones_.end()) {
    for (auto& r : zone->second) {
      if (r.contains("id") && r["id"].is_string() && r["id"] == id) record = &r;
    }
  }
  if (zone == zones_.end()) return ErrorReply("6", "Domain id invalid");
  if (record == nullptr) return ErrorReply("8", "Record id invalid");
  if (line.empty()) return ErrorReply("17", "Record line invalid");
  if (type != "A" && type != "AAAA") {
    return ErrorReply("-2", "Record type invalid");
  }
  if (!(type == "A" ? ValidIpv4(value) : ValidIpv6(value))) {
    return ErrorReply("21", "Record value invalid");
  }
  if (!ValidTtl(ttl)) return ErrorReply("-2", "TTL invalid");
  if (status != "enable" && status != "disable") {
    return ErrorReply("-2", "Record status invalid");
  }
  if (weight && !ValidWeight(*weight)) return ErrorReply("-2", "Record weight invalid");
  (*record)["name"] = name;
  (*record)["type"] = type;
  (*record)["value"] = value;
  (*record)["line"] = line;
  (*record)["ttl"] = ttl;
  (*record)["enabled"] = status == "enable" ? "1" : "0";
  (*record)["status"] = status == "enable" ? "enabled" : "disabled";
  (*record)["weight"] = weight ? Json(std::stoll(*weight)) : Json(nullptr);
  (*record)["updated_on"] = Now();
  return Json{{"status", StatusJson("1", "Action completed successful")},
              {"record",
               {{"id", ReplyId(id)},
                {"name", name},
                {"value", value},
                {"status", status}}}};
}

bool Standin::listedLocked(const std::string& domain, const Json& record) const {
  if (unlisted_until_.empty() || !record.contains("id") || !record["id"].is_string()) return true;
  const auto until = unlisted_until_.find({domain, record["id"].get<std::string>()});
  return until == unlisted_until_.end() || std::chrono::steady_clock::now() >= until->second;
}

std::optional<Standin::CreateRefusal> Standin::refuseCreateLocked(const std::string& domain,
                                                                  const std::string& name,
                                                                  const std::string& type,
                                                                  const std::string& line,
                                                                  const std::string& value) {
  const auto zone = zones_.find(domain);
  if (zone == zones_.end()) return CreateRefusal::kNoZone;
  if (type != "A" && type != "AAAA") return CreateRefusal::kType;
  if (!(type == "A" ? ValidIpv4(value) : ValidIpv6(value))) return CreateRefusal::kValue;
  if (!options_.lines.contains(line)) return CreateRefusal::kLine;
  int alike = 0;
  for (const Json& r : zone->second) {
    if (r.value("name", "") != name || r.value("type", "") != type ||
        r.value("line", "") != line) {
      continue;
    }
    if (r.value("value", "") == value) return CreateRefusal::kExists;
    ++alike;
  }
  if (alike >= options_.records_per_name) return CreateRefusal::kLimit;
  return std::nullopt;
}

std::string Standin::createLocked(const std::string& domain, const std::string& name,
                                  const std::string& type, const std::string& line,
                                  const std::string& value) {
  long long largest = 999999;
  for (const auto& [zone_name, records] : zones_) {
    for (const Json& r : records) {
      if (!r.contains("id") || !r["id"].is_string()) continue;
      const std::string id = r["id"].get<std::string>();
      if (!id.empty() && id.size() < 16 &&
          std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        largest = std::max(largest, std::stoll(id));
      }
    }
  }
  const std::string id = std::to_string(largest + 1);
  Json record = MakeRecord(id, name, type, value, line);
  record["line_id"] = LineIdOf(line);
  record["updated_on"] = Now();
  zones_[domain].push_back(std::move(record));
  if (listing_lag_.count() > 0) {
    unlisted_until_[{domain, id}] = std::chrono::steady_clock::now() + listing_lag_;
  }
  return id;
}

Json Standin::RecordCreate(const Form& form) {
  const std::string domain = Field(form, "domain");
  const std::string name = form.contains("sub_domain") ? Field(form, "sub_domain") : "@";
  const std::string type = Field(form, "record_type");
  const std::string line = Field(form, "record_line");
  const std::string value = Field(form, "value");
  std::lock_guard lock(mu_);
  if (const auto refused = refuseCreateLocked(domain, name, type, line, value)) {
    switch (*refused) {
      case CreateRefusal::kNoZone: return ErrorReply("6", "Domain id invalid");
      case CreateRefusal::kType: return ErrorReply("27", "Record type invalid");
      case CreateRefusal::kValue: return ErrorReply("34", "Record value invalid");
      case CreateRefusal::kLine: return ErrorReply("26", "Record line invalid");
      case CreateRefusal::kExists: return ErrorReply("104", "Record already exists");
      case CreateRefusal::kLimit: return ErrorReply("500025", "A record load balancing limit");
    }
  }
  const std::string id = createLocked(domain, name, type, line, value);
  return Json{{"status", StatusJson("1", "Action completed successful")},
              {"record", {{"id", id}, {"name", name}, {"status", "enable"}}}};
}

// ---------------------------------------------------------- API 3.0

Standin::Answer Standin::Api3(const httplib::Request& req,
                              const std::optional<Fault>& fault) {
  using Kind = Fault::Kind;
  if (fault && fault->kind == Kind::kHtml) {
    return Answer{fault->status, "text/html", HtmlPage(fault->status)};
  }
  if (fault && fault->kind == Kind::kBody) {
    return Answer{fault->status, kJsonType, fault->body};
  }
  uint64_t serial;
  {
    std::lock_guard lock(mu_);
    serial = next_request_id_++;
  }
  char request_id[40];
  std::snprintf(request_id, sizeof request_id, "5ca1ab1e-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(serial));

  Json response = Json::object();
  try {
    if (auto refused = CheckSignature(req)) {
      throw Api3Refusal{refused->first, refused->second};
    }
    const std::string version = req.get_header_value("X-TC-Version");
    if (version.empty()) {
      throw Api3Refusal{"MissingParameter",
                        "The request is missing a required parameter `Version`"};
    }
    if (version != vexal::kDnspodVersion) {
      throw Api3Refusal{"NoSuchVersion", "The requested version `" + version +
                                             "` of API `dnspod` does not exist"};
    }
    const std::string action = req.get_header_value("X-TC-Action");
    Json (Standin::*handler)(const Json&) = nullptr;
    if (action == "DescribeRecordList") {
      handler = &Standin::DescribeRecordList;
    } else if (action == "ModifyDynamicDNS") {
      handler = &Standin::ModifyDynamicDns;
    } else if (action == "ModifyRecord") {
      handler = &Standin::ModifyRecordApi3;
    } else if (action == "CreateRecord") {
      handler = &Standin::CreateRecordApi3;
    } else {
      throw Api3Refusal{"InvalidAction",
                        "The requested action `" + action + "` does not exist"};
    }
    if (fault && fault->kind == Kind::kCode) {
      throw Api3Refusal{fault->code, fault->message.value_or("")};
    }
    const Json params = Json::parse(req.body, nullptr, false);
    if (params.is_discarded() || !params.is_object()) {
      throw Api3Refusal{"InvalidParameter", "The request body is not a JSON object"};
    }
    response = (this->*handler)(params);
    if (fault && fault->kind == Kind::kNoRecords) response.erase("RecordList");
  } catch (const Api3Refusal& refusal) {
    response = Json{{"Error", {{"Code", refusal.code}, {"Message", refusal.message}}}};
  }
  response["RequestId"] = request_id;
  return Answer{200, kJsonType,
                Json{{"Response", response}}.dump(-1, ' ', false,
                                                  Json::error_handler_t::replace)};
}

std::optional<std::pair<std::string, std::string>> Standin::CheckSignature(
    const httplib::Request& req) {
  const std::string authorization = req.get_header_value("Authorization");
  static const std::regex form(
      R"(^TC3-HMAC-SHA256 Credential=([^/\s]+)/[^,\s]+, SignedHeaders=[^,\s]+, Signature=[0-9a-f]+$)");
  std::smatch parts;
  if (!std::regex_match(authorization, parts, form)) {
    return std::pair{std::string("AuthFailure.InvalidAuthorization"),
                     std::string("Authorization header is not of the form "
                                 "TC3-HMAC-SHA256 Credential=..., SignedHeaders=..., "
                                 "Signature=...")};
  }
  const std::string secret_id = parts[1];
  std::optional<std::string> secret_key;
  {
    std::lock_guard lock(mu_);
    if (auto it = secrets_.find(secret_id); it != secrets_.end()) secret_key = it->second;
  }
  if (!secret_key) {
    return std::pair{std::string("AuthFailure.SecretIdNotFound"),
                     std::string("The SecretId is not found, please ensure that "
                                 "your SecretId is correct.")};
  }
  const std::string stamp = req.get_header_value("X-TC-Timestamp");
  if (stamp.empty() || stamp.size() > 18 ||
      !std::all_of(stamp.begin(), stamp.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::pair{std::string("AuthFailure.InvalidAuthorization"),
                     std::string("X-TC-Timestamp is not a number of seconds")};
  }
  const int64_t timestamp = std::stoll(stamp);
  const int64_t now = ClockNow();
  if (timestamp > now + 300 || timestamp < now - 300) {
    return std::pair{std::string("AuthFailure.SignatureExpire"),
                     std::string("Signature expired. Timestamp and server time "
                                 "cannot differ by more than five minutes.")};
  }
  vexal::Tc3Request received;
  received.host = req.get_header_value("Host");
  received.service = std::string(vexal::kDnspodService);
  received.action = req.get_header_value("X-TC-Action");
  received.version = req.get_header_value("X-TC-Version");
  received.payload = req.body;
  received.content_type = req.get_header_value("Content-Type");
  const vexal::Tc3Signer signer(secret_id, *secret_key);
  const auto expected = signer.Sign(received, timestamp);
  if (!expected || expected->authorization != authorization) {
    return std::pair{std::string("AuthFailure.SignatureFailure"),
                     std::string("The provided credentials could not be "
                                 "validated. Please check your signature is "
                                 "correct.")};
  }
  return std::nullopt;
}

Json Standin::DescribeRecordList(const Json& params) {
  RequireKnown(params, {"Domain", "Subdomain", "RecordType", "Offset", "Limit"});
  const std::string domain = Required(TextParam(params, "Domain"), "Domain");
  const std::optional<std::string> subdomain = TextParam(params, "Subdomain");
  const std::optional<std::string> type = TextParam(params, "RecordType");
  const long long offset = IntegerParam(params, "Offset").value_or(0);
  const long long limit = IntegerParam(params, "Limit").value_or(100);
  if (offset < 0) throw Api3Refusal{"InvalidParameter.OffsetInvalid", "Offset invalid"};
  if (limit < 1 || limit > 3000) {
    throw Api3Refusal{"InvalidParameter.LimitInvalid", "Limit invalid"};
  }
  std::lock_guard lock(mu_);
  const auto zone = zones_.find(domain);
  if (zone == zones_.end()) {
    throw Api3Refusal{"InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。"};
  }
  std::vector<const Json*> matched;
  std::set<std::string> names;
  for (const Json& r : zone->second) {
    const std::string name = r.value("name", "");
    if (subdomain && name != *subdomain) continue;
    if (type && r.value("type", "") != *type) continue;
    if (!listedLocked(domain, r)) continue;
    matched.push_back(&r);
    names.insert(name);
  }
  if (matched.empty()) {
    throw Api3Refusal{"ResourceNotFound.NoDataOfRecord", "记录列表为空。"};
  }
  Json list = Json::array();
  for (size_t i = static_cast<size_t>(offset);
       i < matched.size() && i < static_cast<size_t>(offset + limit); ++i) {
    list.push_back(Api3Record(*matched[i]));
  }
  return Json{{"RecordCountInfo",
               {{"SubdomainCount", names.size()},
                {"TotalCount", matched.size()},
                {"ListCount", list.size()}}},
              {"RecordList", std::move(list)}};
}

Json Standin::ModifyDynamicDns(const Json& params) {
  RequireKnown(params, {"Domain", "RecordId", "RecordLine", "Value", "SubDomain",
                        "RecordLineId", "Ttl"});
  const std::string domain = Required(TextParam(params, "Domain"), "Domain");
  const long long id = Required(IntegerParam(params, "RecordId"), "RecordId");
  const std::string line = Required(TextParam(params, "RecordLine"), "RecordLine");
  const std::string value = Required(TextParam(params, "Value"), "Value");
  // Not sent, the host becomes "@" and the TTL the zone's.
  const std::string name = TextParam(params, "SubDomain").value_or("@");
  const std::optional<std::string> line_id = TextParam(params, "RecordLineId");
  const long long ttl = CheckTtl(IntegerParam(params, "Ttl").value_or(600));
  std::lock_guard lock(mu_);
  const auto zone = zones_.find(domain);
  if (zone == zones_.end()) {
    throw Api3Refusal{"InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。"};
  }
  Json& record = FindRecord(zone->second, id);
  if (line.empty()) throw Api3Refusal{"InvalidParameter.RecordLineInvalid", "Record line invalid"};
  CheckAddress(record.value("type", ""), value);
  record["name"] = name;
  record["value"] = value;
  record["line"] = line;
  record["line_id"] = line_id.value_or(LineIdOf(line));
  record["ttl"] = std::to_string(ttl);
  record["updated_on"] = Now();
  return Json{{"RecordId", id}};
}

Json Standin::ModifyRecordApi3(const Json& params) {
  RequireKnown(params, {"Domain", "RecordType", "RecordLine", "Value", "RecordId",
                        "SubDomain", "RecordLineId", "MX", "TTL", "Weight", "Status",
                        "Remark"});
  const std::string domain = Required(TextParam(params, "Domain"), "Domain");
  const std::string type = Required(TextParam(params, "RecordType"), "RecordType");
  const std::string line = Required(TextParam(params, "RecordLine"), "RecordLine");
  const std::string value = Required(TextParam(params, "Value"), "Value");
  const long long id = Required(IntegerParam(params, "RecordId"), "RecordId");
  // The record is rewritten whole: what is not sent takes its default.
  const std::string name = TextParam(params, "SubDomain").value_or("@");
  const std::optional<std::string> line_id = TextParam(params, "RecordLineId");
  const std::optional<long long> mx = IntegerParam(params, "MX");
  const long long ttl = CheckTtl(IntegerParam(params, "TTL").value_or(600));
  const std::optional<long long> weight = IntegerParam(params, "Weight");
  const std::string status = TextParam(params, "Status").value_or("ENABLE");
  const std::optional<std::string> remark = TextParam(params, "Remark");
  if (status != "ENABLE" && status != "DISABLE") {
    throw Api3Refusal{"InvalidParameter.RecordStatusInvalid", "Status invalid"};
  }
  if (weight && (*weight < 0 || *weight > 100)) {
    throw Api3Refusal{"InvalidParameter.RecordWeightInvalid", "Weight invalid"};
  }
  std::lock_guard lock(mu_);
  const auto zone = zones_.find(domain);
  if (zone == zones_.end()) {
    throw Api3Refusal{"InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。"};
  }
  Json& record = FindRecord(zone->second, id);
  if (line.empty()) throw Api3Refusal{"InvalidParameter.RecordLineInvalid", "Record line invalid"};
  CheckAddress(type, value);
  record["name"] = name;
  record["type"] = type;
  record["value"] = value;
  record["line"] = line;
  record["line_id"] = line_id.value_or(LineIdOf(line));
  record["ttl"] = std::to_string(ttl);
  record["enabled"] = status == "ENABLE" ? "1" : "0";
  record["status"] = status == "ENABLE" ? "enabled" : "disabled";
  if (mx) record["mx"] = std::to_string(*mx);
  record["weight"] = weight ? Json(*weight) : Json(nullptr);
  if (remark) record["remark"] = *remark;
  record["updated_on"] = Now();
  return Json{{"RecordId", id}};
}

Json Standin::CreateRecordApi3(const Json& params) {
  RequireKnown(params, {"Domain", "RecordType", "RecordLine", "Value", "SubDomain"});
  const std::string domain = Required(TextParam(params, "Domain"), "Domain");
  const std::string type = Required(TextParam(params, "RecordType"), "RecordType");
  const std::string line = Required(TextParam(params, "RecordLine"), "RecordLine");
  const std::string value = Required(TextParam(params, "Value"), "Value");
  const std::string name = TextParam(params, "SubDomain").value_or("@");
  std::lock_guard lock(mu_);
  if (const auto refused = refuseCreateLocked(domain, name, type, line, value)) {
    switch (*refused) {
      case CreateRefusal::kNoZone:
        throw Api3Refusal{"InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。"};
      case CreateRefusal::kType:
      case CreateRefusal::kValue:
        CheckAddress(type, value);  // throws the refusal of its kind
        break;
      case CreateRefusal::kLine:
        throw Api3Refusal{"InvalidParameter.RecordLineInvalid", "记录线路错误。"};
      case CreateRefusal::kExists:
        throw Api3Refusal{"InvalidParameter.DomainRecordExist", "记录已经存在，无需再次添加。"};
      case CreateRefusal::kLimit:
        throw Api3Refusal{"LimitExceeded.SubdomainRollLimit", "子域名负载均衡数量超出限制。"};
    }
  }
  const std::string id = createLocked(domain, name, type, line, value);
  return Json{{"RecordId", std::stoll(id)}};
}

std::thread StartAcceptLoop(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::yield();
  return loop;
}

}  // namespace testing_support
