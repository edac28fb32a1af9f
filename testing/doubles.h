// Test doubles for the program's logic: a manual clock and a sped-up one, a
// recording log sink, a recording service manager, a scripted HTTP client, a fake DNSPod API with the two
// echo services on top of it, and the form decoder they and the stand-ins
// share.
// Header only; needs vexal_core and nothing of the transport, so the unit
// tests of every layer can use it.
#ifndef TESTING_DOUBLES_H_
#define TESTING_DOUBLES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "vexal/clock.h"
#include "vexal/error.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/notify.h"

namespace testing_support {

// ------------------------------------------------------------------ forms

namespace doubles_internal {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string UnescapeFormText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace doubles_internal

// An application/x-www-form-urlencoded body as (name, value) pairs, in
// order: "+" is a space, "%XX" (either case) a byte, a malformed escape is
// kept as it is; a field without "=" has the value "", an empty field
// (between two "&") is skipped.
inline std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    fields.emplace_back(
        doubles_internal::UnescapeFormText(pair.substr(0, eq)),
        eq == std::string_view::npos ? std::string()
                                     : doubles_internal::UnescapeFormText(pair.substr(eq + 1)));
  }
  return fields;
}

// ----------------------------------------------------------------- clocks

// Virtual time that moves only when told. SleepUntil returns at once,
// having moved the time to the deadline (plus any lateness asked for with
// SetLateWakeups), and wakes the threads waiting in BlockUntil. Starts at
// the clock's epoch. Thread-safe.
class FakeClock : public vexal::Clock {
 public:
  // Whether the deadlines of SleepUntil are kept for sleeps(). A clock that
  // drives a long run drops them, so that its memory stays flat.
  enum class SleepLog { kKeep, kDrop };

  explicit FakeClock(SleepLog log = SleepLog::kKeep) : log_(log) {}

  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void SleepUntil(time_point deadline) override {
    std::lock_guard lock(mu_);
    if (log_ == SleepLog::kKeep) sleeps_.push_back(deadline);
    std::chrono::nanoseconds late{0};
    if (slept_ < late_wakeups_.size()) late = late_wakeups_[slept_];
    ++slept_;
    if (now_ < deadline + late) now_ = deadline + late;
    cv_.notify_all();
  }

  // Moves the time on by `d`, as if the caller had been held up that long.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits until the time reaches `t`. Returns false when that has not
  // happened within `real_limit` of real time, so that a test whose time
  // never moves fails instead of hanging.
  bool BlockUntil(time_point t,
                  std::chrono::nanoseconds real_limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_limit, [&] { return now_ >= t; });
  }

  // The i-th call of SleepUntil (from 0) wakes `late[i]` after its
  // deadline; calls beyond the list wake on time.
  void SetLateWakeups(std::vector<std::chrono::seconds> late) {
    std::lock_guard lock(mu_);
    late_wakeups_.assign(late.begin(), late.end());
  }

  // The deadlines SleepUntil was called with, in order (empty with
  // SleepLog::kDrop).
  std::vector<time_point> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Whole seconds since the epoch, and back.
  static long long Sec(time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  static time_point At(long long s) { return time_point(std::chrono::seconds(s)); }

 private:
  const SleepLog log_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  time_point now_{};
  std::vector<std::chrono::nanoseconds> late_wakeups_;
  size_t slept_ = 0;
  std::vector<time_point> sleeps_;
};

// Real monotonic time run `factor` times faster, counted from the clock's
// epoch at construction: with a factor of 6000 a 30 s period lasts 5 ms.
// Stateless after construction, so thread-safe.
class ScaledClock : public vexal::Clock {
 public:
  explicit ScaledClock(long factor) : factor_(factor) {}

  time_point Now() override {
    return time_point{} + (std::chrono::steady_clock::now() - origin_) * factor_;
  }

  void SleepUntil(time_point deadline) override {
    const auto virtual_ns = deadline.time_since_epoch().count();
    // Rounded up, so that Now() has reached the deadline on waking.
    const std::chrono::nanoseconds real((virtual_ns + factor_ - 1) / factor_);
    std::this_thread::sleep_until(origin_ + real);
  }

 private:
  const long factor_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

// ------------------------------------------------------------------- logs

// Keeps every line written to it, with the thread that wrote it, and
// notes what a logger must never do: two writes at the same time, or a
// write that is not exactly one line ending in "\n". While SetFailing(true)
// holds, every write fails as a write to a pipe whose reader has gone does:
// it returns false and keeps nothing but its count (failed_writes).
//
// Thread-safe with Locking::kLocked. With Locking::kUnlocked it takes no
// lock of its own, for tests that check that the logger calls its sink one
// line at a time: overlapping writes then mix the text (and show as data
// races under ThreadSanitizer); read it only after every writer has been
// joined.
class RecordingSink : public vexal::LogSink {
 public:
  enum class Locking { kLocked, kUnlocked };

  struct Line {
    std::string text;
    std::thread::id writer;
  };
  struct Record {
    std::string text;         // everything written, byte by byte, in order
    std::vector<Line> lines;  // each write
  };

  explicit RecordingSink(Locking locking = Locking::kLocked) : locking_(locking) {}

  bool Write(std::string_view line) override {
    // Relaxed: the flag must not order the writers itself, or it would hide
    // the races that an unlocked sink is there to show.
    if (busy_.exchange(true, std::memory_order_relaxed)) {
      overlapped_.store(true, std::memory_order_relaxed);
    }
    if (failing_.load()) {
      ++failed_writes_;
      busy_.store(false, std::memory_order_relaxed);
      return false;
    }
    {
      auto lock = Guard();
      for (const char c : line) record_.text.push_back(c);
      record_.lines.push_back(Line{std::string(line), std::this_thread::get_id()});
      if (line.empty() || line.find('\n') != line.size() - 1) {
        not_whole_.emplace_back(line);
      }
    }
    busy_.store(false, std::memory_order_relaxed);
    return true;
  }

  // From now on every write fails (true) or succeeds (false).
  void SetFailing(bool failing) { failing_.store(failing); }
  // The writes that failed so far.
  int failed_writes() const { return failed_writes_.load(); }

  // The lines written so far.
  std::vector<std::string> lines() const {
    auto lock = Guard();
    std::vector<std::string> out;
    out.reserve(record_.lines.size());
    for (const Line& l : record_.lines) out.push_back(l.text);
    return out;
  }

  // The lines written since the last Take or TakeRecord.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    auto lock = Guard();
    out.reserve(record_.lines.size());
    for (Line& l : record_.lines) out.push_back(std::move(l.text));
    record_ = {};
    return out;
  }

  // Everything written since the last Take or TakeRecord.
  Record TakeRecord() {
    auto lock = Guard();
    return std::exchange(record_, {});
  }

  // Whether two writes were ever under way at the same time.
  bool overlapped() const { return overlapped_.load(std::memory_order_relaxed); }

  // Every write that was not exactly one line ending in "\n".
  std::vector<std::string> not_whole_lines() const {
    auto lock = Guard();
    return not_whole_;
  }

 private:
  std::unique_lock<std::mutex> Guard() const {
    return locking_ == Locking::kLocked ? std::unique_lock(mu_) : std::unique_lock<std::mutex>();
  }

  const Locking locking_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> failing_{false};
  std::atomic<int> failed_writes_{0};
  mutable std::mutex mu_;  // with Locking::kLocked, guards the two below
  Record record_;
  std::vector<std::string> not_whole_;
};

// -------------------------------------------------------- service manager

// Keeps every state sent to it, in order, and reports the watchdog
// interval it was made with. Thread-safe.
class RecordingServiceManager : public vexal::ServiceManager {
 public:
  explicit RecordingServiceManager(
      std::optional<std::chrono::microseconds> watchdog = std::nullopt)
      : watchdog_(watchdog) {}

  void Notify(std::string_view state) override {
    std::lock_guard lock(mu_);
    states_.emplace_back(state);
    cv_.notify_all();
  }

  std::optional<std::chrono::microseconds> WatchdogInterval() const override {
    return watchdog_;
  }

  // The states sent so far.
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

  // The states sent since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(states_, {});
  }

  // Waits until `count` states are kept (since the last Take); false when
  // that has not happened within `real_limit` of real time.
  bool WaitForStates(size_t count,
                     std::chrono::nanoseconds real_limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_limit, [&] { return states_.size() >= count; });
  }

 private:
  const std::optional<std::chrono::microseconds> watchdog_;
  mutable std::mutex mu_;  // guards states_
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

// ------------------------------------------------------------------- HTTP

// An HttpClient that answers from a script and records every request.
//
// Each URL answers through its handler if it has one; otherwise with the
// next reply of its script, repeating the last one once the script runs
// out; otherwise through the handler for other URLs; otherwise it fails
// with "fake: no reply for <url>". A reply body over the call's limit
// fails as the transport fails it, with vexal::ReplyTooLarge. Handlers are
// called without the lock held, so they may block or call back.
// Thread-safe.
class ScriptedHttp : public vexal::HttpClient {
 public:
  struct Request {
    std::string method;        // "GET" or "POST"
    std::string url;
    std::string content_type;  // empty for GET
    std::string body;          // empty for GET
    // The most bytes of reply the caller takes. Not compared by ==, so
    // that expected requests need not spell it.
    size_t max_reply = 0;
    bool operator==(const Request& other) const {
      return method == other.method && url == other.url &&
             content_type == other.content_type && body == other.body;
    }

    // The body as a form (see DecodeForm).
    std::vector<std::pair<std::string, std::string>> DecodedForm() const {
      return DecodeForm(body);
    }
    // The value of the body's first field `name`; "" when there is none.
    std::string Field(std::string_view name) const {
      for (auto& [n, value] : DecodedForm()) {
        if (n == name) return value;
      }
      return "";
    }
    friend std::ostream& operator<<(std::ostream& os, const Request& r) {
      return os << r.method << " " << r.url << " [" << r.content_type << "] \"" << r.body
                << "\"";
    }
  };
  using Reply = vexal::Result<std::string>;
  using Handler = std::function<Reply(const Request&)>;

  // Appends `replies` to the script of `url`.
  void Script(const std::string& url, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    auto& script = scripts_[url];
    for (auto& r : replies) script.push_back(std::move(r));
  }
  // Answers every request to `url` with the body `body`.
  void Respond(const std::string& url, std::string body) {
    Script(url, {Reply(std::move(body))});
  }
  // Answers every request to `url` through `handler`.
  void Handle(const std::string& url, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[url] = std::move(handler);
  }
  // Answers through `handler` every request to a URL with neither a
  // handler nor a script of its own.
  void HandleOthers(Handler handler) {
    std::lock_guard lock(mu_);
    others_ = std::move(handler);
  }

  // Every request so far, in the order they arrived.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests so far to `url`.
  std::vector<Request> RequestsTo(std::string_view url) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.url == url) out.push_back(r);
    }
    return out;
  }
  // The requests since the last call, in order; forgets them.
  std::vector<Request> TakeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  Reply Get(const std::string& url, size_t max_reply) override {
    return Limit(Serve(Request{"GET", url, "", "", max_reply}), max_reply);
  }
  Reply Post(const std::string& url, std::string_view content_type, std::string_view body,
             size_t max_reply) override {
    return Limit(
        Serve(Request{"POST", url, std::string(content_type), std::string(body), max_reply}),
        max_reply);
  }

 private:
  static Reply Limit(Reply reply, size_t max_reply) {
    if (reply && reply->size() > max_reply) {
      return std::unexpected(vexal::ReplyTooLarge(max_reply));
    }
    return reply;
  }

  Reply Serve(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (auto h = handlers_.find(request.url); h != handlers_.end()) {
        handler = h->second;
      } else if (auto s = scripts_.find(request.url);
                 s != scripts_.end() && !s->second.empty()) {
        Reply reply = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
        return reply;
      } else if (others_) {
        handler = others_;
      } else {
        return vexal::Fail("fake: no reply for " + request.url);
      }
    }
    return handler(request);
  }

  mutable std::mutex mu_;  // guards everything below
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, Handler> handlers_;
  Handler others_;
};

// The two echo services and the DNSPod API in one, on a ScriptedHttp: A and
// AAAA records per domain, name and type, listed by Record.List (ids from
// 100, in order of name, then type) and really changed by Record.Ddns (A)
// and Record.Modify (AAAA). GET `echo_url` answers what SetEcho set, GET
// `echo6_url` what SetEcho6 set; the API answers POSTs to `api_url` +
// "/Record.List", "/Record.Ddns" and "/Record.Modify". Thread-safe.
class FakeProvider : public vexal::HttpClient {
 public:
  FakeProvider(std::string echo_url, std::string api_url,
               std::string echo6_url = "http://echo6.test/")
      : echo_url_(std::move(echo_url)),
        echo6_url_(std::move(echo6_url)),
        list_url_(api_url + "/Record.List"),
        ddns_url_(api_url + "/Record.Ddns"),
        modify_url_(api_url + "/Record.Modify") {
    http_.Handle(echo_url_, [this](const ScriptedHttp::Request&) { return Echo(); });
    http_.Handle(echo6_url_, [this](const ScriptedHttp::Request&) { return Echo6(); });
    http_.Handle(list_url_, [this](const ScriptedHttp::Request& r) { return List(r); });
    http_.Handle(ddns_url_, [this](const ScriptedHttp::Request& r) { return Update(r, "A"); });
    http_.Handle(modify_url_, [this](const ScriptedHttp::Request& r) {
      // Record.Modify sets any type; only AAAA is expected of it here.
      if (r.Field("record_type") != "AAAA") {
        return vexal::Result<std::string>(
            vexal::Fail("fake: Record.Modify of type \"" + r.Field("record_type") + "\""));
      }
      return Update(r, "AAAA");
    });
  }

  // What the echo service answers from now on.
  void SetEcho(vexal::Result<std::string> reply) {
    std::lock_guard lock(mu_);
    echo_ = std::move(reply);
  }
  // What the IPv6 echo service answers from now on.
  void SetEcho6(vexal::Result<std::string> reply) {
    std::lock_guard lock(mu_);
    echo6_ = std::move(reply);
  }
  // Creates or changes the record `name` of type `type` of `domain`.
  void SetRecord(const std::string& domain, const std::string& name,
                 const std::string& value, const std::string& type = "A") {
    std::lock_guard lock(mu_);
    records_[domain][{name, type}] = value;
  }
  // The value of the record `name` of type `type` of `domain`; "" when
  // there is none.
  std::string Value(const std::string& domain, const std::string& name,
                    const std::string& type = "A") const {
    std::lock_guard lock(mu_);
    auto d = records_.find(domain);
    if (d == records_.end()) return "";
    auto r = d->second.find({name, type});
    return r == d->second.end() ? "" : r->second;
  }
  // The update of this host's record of type `type` (Record.Ddns for A,
  // Record.Modify for AAAA) answers with a failing code (or succeeds again
  // when `refuse` is false).
  void RefuseUpdate(const std::string& domain, const std::string& name, bool refuse = true,
                    const std::string& type = "A") {
    std::lock_guard lock(mu_);
    if (refuse) {
      refused_.insert({domain, name, type});
    } else {
      refused_.erase({domain, name, type});
    }
  }
  // Every exchange with this domain fails in transport.
  void BreakDomain(const std::string& domain) {
    std::lock_guard lock(mu_);
    broken_.insert(domain);
  }
  // Runs before each answer of the (IPv4) echo service, outside every lock.
  // Set it while no request is under way.
  void OnEcho(std::function<void()> hook) { on_echo_ = std::move(hook); }

  // The requests since the last call, each as one text: "echo", "echo6",
  // "list <domain>", "ddns <domain> <sub_domain> <value>",
  // "modify <domain> <sub_domain> <value>", or "<method> <url>" for any
  // other.
  std::vector<std::string> TakeRequests() {
    std::vector<std::string> out;
    for (const auto& r : http_.TakeRequests()) {
      if (r.method == "GET" && r.url == echo_url_) {
        out.push_back("echo");
      } else if (r.method == "GET" && r.url == echo6_url_) {
        out.push_back("echo6");
      } else if (r.method == "POST" && r.url == list_url_) {
        out.push_back("list " + r.Field("domain"));
      } else if (r.method == "POST" && (r.url == ddns_url_ || r.url == modify_url_)) {
        out.push_back((r.url == ddns_url_ ? "ddns " : "modify ") + r.Field("domain") + " " +
                      r.Field("sub_domain") + " " + r.Field("value"));
      } else {
        out.push_back(r.method + " " + r.url);
      }
    }
    return out;
  }

  vexal::Result<std::string> Get(const std::string& url, size_t max_reply) override {
    return http_.Get(url, max_reply);
  }
  vexal::Result<std::string> Post(const std::string& url, std::string_view content_type,
                                  std::string_view body, size_t max_reply) override {
    return http_.Post(url, content_type, body, max_reply);
  }

 private:
  vexal::Result<std::string> Echo() {
    if (on_echo_) on_echo_();
    std::lock_guard lock(mu_);
    return echo_;
  }
  vexal::Result<std::string> Echo6() {
    std::lock_guard lock(mu_);
    return echo6_;
  }

  vexal::Result<std::string> List(const ScriptedHttp::Request& r) {
    const std::string domain = r.Field("domain");
    std::lock_guard lock(mu_);
    if (broken_.contains(domain)) return vexal::Fail("connection refused");
    std::string records;
    int id = 100;
    for (const auto& [key, value] : records_[domain]) {
      if (!records.empty()) records += ",";
      records += R"({"id":")" + std::to_string(id++) + R"(","name":")" + key.first +
                 R"(","type":")" + key.second + R"(","line":"默认","value":")" + value +
                 R"("})";
    }
    return R"({"status":{"code":"1","message":"ok"},"records":[)" + records + "]}";
  }

  // Record.Ddns or Record.Modify of the record of type `type`.
  vexal::Result<std::string> Update(const ScriptedHttp::Request& r, const std::string& type) {
    const std::string domain = r.Field("domain");
    const std::string name = r.Field("sub_domain");
    std::lock_guard lock(mu_);
    if (broken_.contains(domain)) return vexal::Fail("connection refused");
    if (refused_.contains({domain, name, type})) {
      return std::string(R"({"status":{"code":"-15","message":"refused"}})");
    }
    records_[domain][{name, type}] = r.Field("value");
    return std::string(R"({"status":{"code":"1","message":"ok"}})");
  }

  const std::string echo_url_, echo6_url_, list_url_, ddns_url_, modify_url_;
  ScriptedHttp http_;
  std::function<void()> on_echo_;
  mutable std::mutex mu_;  // guards everything below
  vexal::Result<std::string> echo_ = vexal::Fail("no echo set");
  vexal::Result<std::string> echo6_ = vexal::Fail("no IPv6 echo set");
  // domain -> (name, type) -> value
  std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> records_;
  std::set<std::tuple<std::string, std::string, std::string>> refused_;
  std::set<std::string> broken_;
};

}  // namespace testing_support

#endif  // TESTING_DOUBLES_H_
