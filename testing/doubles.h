// Test doubles for the program's logic: a manual clock and a sped-up one,
// signals on the manual clock, a recording log sink, a recording service
// manager, a recording notification sink, a scripted program runner, a
// scripted HTTP client, a
// fake DNSPod API with the two echo services on top of it, the form decoder
// they and the stand-ins share, and the kernel's routing socket with a
// writer of its messages.
// Header only; needs vexal_core and nothing of the transport, so the unit
// tests of every layer can use it.
#ifndef TESTING_DOUBLES_H_
#define TESTING_DOUBLES_H_

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "vexal/clock.h"
#include "vexal/error.h"
#include "vexal/http.h"
#include "vexal/iptext.h"
#include "vexal/logger.h"
#include "vexal/netlink.h"
#include "vexal/notification.h"
#include "vexal/notify.h"
#include "vexal/program_runner.h"
#include "vexal/provider/provider.h"
#include "vexal/signals.h"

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

// Waits (yielding, never sleeping) until `done` is true; false after 10 s
// of a loaded machine, so that a broken lock or gate fails the test instead
// of hanging it.
inline bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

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

// ---------------------------------------------------------------- signals

// Signals on a FakeClock: each comes at a time of the clock, and WaitUntil
// hands them out in the order of their times (those of one time in the
// order raised). A signal due by the deadline is taken then: the clock is
// moved on to its time (Advance) if it is behind, and the signal returned;
// otherwise the clock sleeps to the deadline (SleepUntil, so the deadline
// is among the clock's sleeps) and nothing is returned. Unlike the
// kernel's, signals of one kind are not merged: each raised is taken.
// Never waits for real. Thread-safe.
class FakeSignals : public vexal::SignalSource {
 public:
  // With FakeClock::SleepLog::kDrop the deadlines are not kept for
  // waits(), so that a long run's memory stays flat.
  explicit FakeSignals(FakeClock& clock, FakeClock::SleepLog log = FakeClock::SleepLog::kKeep)
      : clock_(clock), log_(log) {}

  // A signal that comes now.
  void Raise(int signal) { RaiseAt(signal, clock_.Now()); }
  // A signal that comes at `at` (now, if that has passed).
  void RaiseAt(int signal, vexal::Clock::time_point at) {
    std::lock_guard lock(mu_);
    queued_.emplace(at, signal);
  }
  // The signals raised and not yet taken.
  size_t queued() const {
    std::lock_guard lock(mu_);
    return queued_.size();
  }
  // The deadlines WaitUntil was called with, in order (empty with
  // SleepLog::kDrop).
  std::vector<vexal::Clock::time_point> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::optional<int> WaitUntil(vexal::Clock::time_point deadline) override {
    std::optional<std::pair<vexal::Clock::time_point, int>> next;
    {
      std::lock_guard lock(mu_);
      if (log_ == FakeClock::SleepLog::kKeep) waits_.push_back(deadline);
      if (!queued_.empty() && queued_.begin()->first <= deadline) {
        next = *queued_.begin();
        queued_.erase(queued_.begin());
      }
    }
    if (!next) {
      clock_.SleepUntil(deadline);
      return std::nullopt;
    }
    const vexal::Clock::time_point now = clock_.Now();
    if (now < next->first) clock_.Advance(next->first - now);
    return next->second;
  }

 private:
  FakeClock& clock_;
  const FakeClock::SleepLog log_;
  mutable std::mutex mu_;  // guards the two below
  std::multimap<vexal::Clock::time_point, int> queued_;
  std::vector<vexal::Clock::time_point> waits_;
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
    if (gated_.load()) PassGate();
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
    written_.fetch_add(1);
    if (gated_.load()) {
      std::lock_guard lock(gate_mu_);
      gate_cv_.notify_all();
    }
    return true;
  }

  // From now on every write fails (true) or succeeds (false).
  void SetFailing(bool failing) { failing_.store(failing); }

  // The gate, for tests of a writer that must not wait on its sink: once
  // Close is called, each write waits until Let lets it through, or until
  // Open lets every write through from then on. Without Close, writes never
  // wait (and the gate takes no lock).
  void Close() {
    std::lock_guard lock(gate_mu_);
    gated_.store(true);
    open_ = false;
  }
  // Lets `n` more writes through.
  void Let(int n) {
    std::lock_guard lock(gate_mu_);
    passes_ += n;
    gate_cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }
  // Waits until `n` writes have come to the gate since Close; false if that
  // takes longer than a few seconds (the test then fails instead of
  // hanging).
  bool WaitEntered(int n) {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  // Waits until `n` writes have been recorded in all (Take clears the
  // record, not this count); false if that takes longer than `timeout`.
  // Needs Close to have been called once.
  bool WaitWritten(long n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, timeout, [&] { return written_.load() >= n; });
  }
  // The writes recorded so far, in all.
  long written() const { return written_.load(); }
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

  void PassGate() {
    std::unique_lock lock(gate_mu_);
    ++entered_;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return open_ || passes_ > 0; });
    if (!open_) --passes_;
  }

  const Locking locking_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> failing_{false};
  std::atomic<int> failed_writes_{0};
  std::atomic<long> written_{0};
  mutable std::mutex mu_;  // with Locking::kLocked, guards the two below
  Record record_;
  std::vector<std::string> not_whole_;
  std::atomic<bool> gated_{false};  // Close was called
  std::mutex gate_mu_;              // guards the four below
  std::condition_variable gate_cv_;
  int entered_ = 0;
  int passes_ = 0;
  bool open_ = true;
};

// -------------------------------------------------------- service manager

// Keeps every state sent to it, in order, and reports the watchdog
// interval it was made with. Given a clock, it keeps the time of each state
// too. Thread-safe.
class RecordingServiceManager : public vexal::ServiceManager {
 public:
  explicit RecordingServiceManager(
      std::optional<std::chrono::microseconds> watchdog = std::nullopt,
      vexal::Clock* clock = nullptr)
      : watchdog_(watchdog), clock_(clock) {}

  void Notify(std::string_view state) override {
    std::lock_guard lock(mu_);
    states_.emplace_back(state);
    if (clock_ != nullptr) times_.push_back(clock_->Now());
    cv_.notify_all();
  }

  // With a clock: the time of each state sent so far (since the last
  // Take), in order.
  std::vector<vexal::Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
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
    times_.clear();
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
  vexal::Clock* const clock_;
  mutable std::mutex mu_;  // guards states_ and times_
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<vexal::Clock::time_point> times_;
};

// ---------------------------------------------------------- notifications

// Keeps every notification posted to it, in order. Thread-safe; Post never
// blocks but on its own short lock.
class RecordingNotificationSink : public vexal::NotificationSink {
 public:
  void Post(const vexal::Notification& notification) override {
    std::lock_guard lock(mu_);
    posted_.push_back(notification);
  }

  // The notifications posted since the last call, in order.
  std::vector<vexal::Notification> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(posted_, {});
  }

 private:
  std::mutex mu_;  // guards posted_
  std::vector<vexal::Notification> posted_;
};

// ---------------------------------------------------------------- programs

// A vexal::ProgramRunner that starts nothing: notes every run, then answers
// through its handler if it has one (called without the lock held, so it
// may block), else with the next exit of its script, repeating the last
// one once the script runs out; exit status 0 without either.
// Thread-safe.
class ScriptedRunner : public vexal::ProgramRunner {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool operator==(const Call&) const = default;
  };
  using Handler = std::function<vexal::ProgramExit(const Call&)>;

  // Appends `exits` to the script.
  void Script(std::vector<vexal::ProgramExit> exits) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), exits.begin(), exits.end());
  }
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Every run so far, in the order they came.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  vexal::ProgramExit Run(const std::string& path, std::span<const std::string> args,
                         std::span<const std::string> env) override {
    Call call{path, {args.begin(), args.end()}, {env.begin(), env.end()}};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (!handler_) {
        if (script_.empty()) return {};
        const vexal::ProgramExit exit = script_.front();
        if (script_.size() > 1) script_.pop_front();
        return exit;
      }
      handler = handler_;
    }
    return handler(call);
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Call> calls_;
  std::deque<vexal::ProgramExit> script_;
  Handler handler_;
};

// ------------------------------------------------------------------- HTTP

// An HttpClient that answers from a script and records every request.
//
// Each URL answers through its handler if it has one; otherwise with the
// next reply of its script, repeating the last one once the script runs
// out; otherwise through the handler for other URLs; otherwise it fails
// with "fake: no reply for <url>". A reply body over the call's limit
// fails as the transport fails it, with vexal::ReplyTooLarge. Handlers are
// called without the lock held, so they may block or call back. The
// replies of GetReply and PostWithHeaders carry the next status of the
// URL's status script (ScriptStatus), repeating the last; 200 without one.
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
    // The headers of a PostWithHeaders, in order (its Content-Type is
    // content_type too). Not compared by ==.
    std::vector<vexal::HttpHeader> headers{};
    // The value of the first header named `name` (any case); "" when none.
    std::string Header(std::string_view name) const {
      for (const auto& h : headers) {
        if (h.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), h.name.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            })) {
          return h.value;
        }
      }
      return "";
    }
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
  // Served as Get, with the status and the Date as PostWithHeaders has them.
  vexal::Result<vexal::HttpReply> GetReply(const std::string& url, size_t max_reply) override {
    return WithHead(url, Get(url, max_reply));
  }
  Reply Post(const std::string& url, std::string_view content_type, std::string_view body,
             size_t max_reply) override {
    return Limit(
        Serve(Request{"POST", url, std::string(content_type), std::string(body), max_reply}),
        max_reply);
  }
  // Served as Post; the reply's Date is what SetDate's function gives at
  // that moment (after the answer is made), "" without one. Headers that
  // may not go out fail the call, sending nothing, as the transport does.
  vexal::Result<vexal::HttpReply> PostWithHeaders(const std::string& url,
                                                  std::span<const vexal::HttpHeader> headers,
                                                  std::string_view body,
                                                  size_t max_reply) override {
    if (std::string wrong = vexal::CheckHeaders(headers); !wrong.empty()) {
      return vexal::Fail(std::move(wrong));
    }
    Request request{"POST", url, "", std::string(body), max_reply};
    request.headers.assign(headers.begin(), headers.end());
    request.content_type = request.Header("Content-Type");
    return WithHead(url, Limit(Serve(request), max_reply));
  }
  // The Date header of the replies to PostWithHeaders and GetReply from now
  // on.
  void SetDate(std::function<std::string()> date) {
    std::lock_guard lock(mu_);
    date_ = std::move(date);
  }
  // Appends `statuses` to the status script of `url`.
  void ScriptStatus(const std::string& url, std::vector<long> statuses) {
    std::lock_guard lock(mu_);
    auto& script = statuses_[url];
    script.insert(script.end(), statuses.begin(), statuses.end());
  }

 private:
  // `reply` with the Date and the next status of `url`.
  vexal::Result<vexal::HttpReply> WithHead(const std::string& url, Reply reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::function<std::string()> date;
    long status = 200;
    {
      std::lock_guard lock(mu_);
      date = date_;
      if (auto s = statuses_.find(url); s != statuses_.end() && !s->second.empty()) {
        status = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
      }
    }
    return vexal::HttpReply{std::move(*reply), date ? date() : std::string(), status};
  }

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
  std::function<std::string()> date_;
  std::map<std::string, std::deque<long>> statuses_;
};

// A vexal::Provider that speaks no wire format: records per zone, listed,
// changed and created as a provider would, with failures scripted per call.
// A listing covers a whole zone, or, with `per_host`, one name and type (as
// the API 3.0 client's do). Every call is noted, in order, as text:
// "list <zone> <name> <type>", "set <zone> <id> <value>" and
// "create <zone> <name> <type> <line> <value>", with " (on hold)" when it
// came while the provider was on hold (and was refused, as a client
// refuses it: without a request). A created record may stay out of the
// listings for a while (LagListings), as DNSPod's index lags behind a
// create; it can be set all the same. Setting a record of an id the zone
// does not hold fails (kAnswered). Thread-safe.
class ScriptedProvider : public vexal::Provider {
 public:
  explicit ScriptedProvider(bool per_host = false) : per_host_(per_host) {}

  // Adds a record to `zone`'s listing, after those added before; its id is
  // the number of records added before it, from 1.
  // The record is on the line `line`; AddRecord returns its id.
  std::string AddRecord(const std::string& zone, const std::string& name, const std::string& type,
                        const std::string& value, const std::string& line = "default") {
    std::lock_guard lock(mu_);
    vexal::Record r;
    r.Id = std::to_string(++records_);
    r.Name = name;
    r.Type = type;
    r.Value = value;
    r.Line = line;
    zones_[zone].push_back(r);
    return r.Id;
  }

  // Removes the record `id` of `zone`, as its owner deleting it.
  void RemoveRecord(const std::string& zone, const std::string& id) {
    std::lock_guard lock(mu_);
    std::erase_if(zones_[zone], [&id](const vexal::Record& r) { return r.Id == id; });
  }

  // Each record created from now on stays out of the next `listings`
  // listings of its zone that would show it.
  void LagListings(int listings) {
    std::lock_guard lock(mu_);
    lag_ = listings;
  }

  // The next Create call fails with `kind` and `text` (kRefused: holding
  // the provider for `hold`), creating nothing.
  void FailNextCreate(vexal::FailureKind kind, std::string text, std::chrono::minutes hold = {}) {
    std::lock_guard lock(mu_);
    create_failures_.push_back({kind, std::move(text), hold});
  }

  // The records of `zone` now, hidden ones too, in order.
  std::vector<vexal::Record> Records(const std::string& zone) const {
    std::lock_guard lock(mu_);
    const auto found = zones_.find(zone);
    return found == zones_.end() ? std::vector<vexal::Record>{} : found->second;
  }

  // The next List or Set call (in order, `set` saying which) fails with
  // `kind` and `text` and, for kRefused, holds the provider for `hold`.
  void FailNext(bool set, vexal::FailureKind kind, std::string text,
                std::chrono::minutes hold = {}) {
    std::lock_guard lock(mu_);
    (set ? set_failures_ : list_failures_).push_back({kind, std::move(text), hold});
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The value of the record `id` now; "" when there is none.
  std::string ValueOf(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (const auto& [zone, records] : zones_) {
      for (const vexal::Record& r : records) {
        if (r.Id == id) return r.Value;
      }
    }
    return "";
  }

  // Ends a hold at once.
  void EndHold() {
    std::lock_guard lock(mu_);
    on_hold_ = false;
  }

  std::string ListingKey(const std::string& zone, const std::string& name,
                         vexal::RecordType type) const override {
    if (!per_host_) return zone;
    return zone + '\0' + name + '\0' + std::string(vexal::RecordTypeName(type));
  }

  vexal::ListingResult List(const std::string& zone, const std::string& name,
                            vexal::RecordType type) override {
    std::lock_guard lock(mu_);
    calls_.push_back("list " + zone + " " + name + " " + std::string(vexal::RecordTypeName(type)));
    if (auto failed = failLocked(list_failures_)) return std::unexpected(std::move(failed->error()));
    std::vector<vexal::Record> listed;
    for (const vexal::Record& r : zones_[zone]) {
      if (!per_host_ || (r.Name == name && r.Type == vexal::RecordTypeName(type))) {
        if (const auto hidden = hidden_.find(r.Id); hidden != hidden_.end()) {
          if (--hidden->second <= 0) hidden_.erase(hidden);
          continue;
        }
        listed.push_back(r);
      }
    }
    return std::make_shared<const vexal::Listing>(std::move(listed));
  }

  vexal::CreateResult Create(const std::string& zone, const std::string& name,
                             vexal::RecordType type, const std::string& line,
                             const std::string& value) override {
    std::lock_guard lock(mu_);
    calls_.push_back("create " + zone + " " + name + " " +
                     std::string(vexal::RecordTypeName(type)) + " " + line + " " + value);
    if (auto failed = failLocked(create_failures_)) return std::unexpected(failed->error());
    vexal::Record r;
    r.Id = std::to_string(++records_);
    r.Name = name;
    r.Type = std::string(vexal::RecordTypeName(type));
    r.Value = value;
    r.Line = line;
    r.Enabled = "1";
    if (lag_ > 0) hidden_[r.Id] = lag_;
    zones_[zone].push_back(r);
    return r.Id;
  }

  vexal::ProviderStatus Set(const std::string& zone, const vexal::Record& record,
                            const std::string&, const std::string& value,
                            vexal::RecordType) override {
    if (record.Value == value) return {};
    std::lock_guard lock(mu_);
    calls_.push_back("set " + zone + " " + record.Id + " " + value);
    if (auto failed = failLocked(set_failures_)) return *failed;
    for (vexal::Record& r : zones_[zone]) {
      if (r.Id == record.Id) {
        r.Value = value;
        return {};
      }
    }
    // As a provider refuses the id of no record.
    return vexal::ProviderFailure(vexal::FailureKind::kAnswered, "update record error");
  }

  bool OnHold() override {
    std::lock_guard lock(mu_);
    return on_hold_;
  }
  std::optional<std::chrono::nanoseconds> HoldLeft() override {
    std::lock_guard lock(mu_);
    if (!on_hold_) return std::nullopt;
    return hold_;
  }

 private:
  struct Failure {
    vexal::FailureKind kind;
    std::string text;
    std::chrono::minutes hold;
  };

  // The call's scripted failure, if any (mu_ held); on hold, "on hold".
  std::optional<vexal::ProviderStatus> failLocked(std::deque<Failure>& failures) {
    if (on_hold_) {
      calls_.back() += " (on hold)";
      return vexal::ProviderFailure(vexal::FailureKind::kOnHold, "on hold");
    }
    if (failures.empty()) return std::nullopt;
    Failure f = std::move(failures.front());
    failures.pop_front();
    std::optional<vexal::HoldStart> hold;
    if (f.kind == vexal::FailureKind::kRefused && f.hold.count() > 0) {
      on_hold_ = true;
      hold_ = f.hold;
      hold = vexal::HoldStart{f.text, f.hold};
    }
    return vexal::ProviderFailure(f.kind, std::move(f.text), std::move(hold));
  }

  const bool per_host_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<vexal::Record>> zones_;
  int records_ = 0;
  std::deque<Failure> list_failures_, set_failures_, create_failures_;
  int lag_ = 0;
  // id -> the listings a created record still stays out of
  std::map<std::string, int> hidden_;
  std::vector<std::string> calls_;
  bool on_hold_ = false;
  std::chrono::nanoseconds hold_{};
};

// The two echo services and the DNSPod API in one, on a ScriptedHttp: A and
// AAAA records per domain, name and type, listed by Record.List (ids from
// 100, in order of name, then type; a record made by Record.Create keeps
// the id it was made with, from 1000, and is not counted in the others') and really changed by Record.Ddns (A)
// and Record.Modify (AAAA). Record.Create makes a missing record (refused
// with code 104 when the name and type have one, or with the code of
// RefuseCreate); a made record stays out of the next LagCreates listings of
// its domain. GET `echo_url` answers what SetEcho set, GET
// `echo6_url` what SetEcho6 set; the API answers POSTs to `api_url` +
// "/Record.List", "/Record.Ddns", "/Record.Modify" and "/Record.Create".
//
// Given a clock, each API request takes `latency` of it: the request
// arrives at the clock's time (ApiTimes), then the clock is moved on by
// `latency` (FakeClock::Advance) before the answer, whatever the answer.
// The echo services take no time. Thread-safe.
class FakeDnspodApi : public vexal::HttpClient {
 public:
  FakeDnspodApi(std::string echo_url, std::string api_url,
               std::string echo6_url = "http://echo6.test/", FakeClock* clock = nullptr,
               std::chrono::nanoseconds latency = {})
      : echo_url_(std::move(echo_url)),
        echo6_url_(std::move(echo6_url)),
        list_url_(api_url + "/Record.List"),
        ddns_url_(api_url + "/Record.Ddns"),
        modify_url_(api_url + "/Record.Modify"),
        create_url_(api_url + "/Record.Create"),
        clock_(clock),
        latency_(latency) {
    http_.Handle(echo_url_, [this](const ScriptedHttp::Request&) { return Echo(); });
    http_.Handle(echo6_url_, [this](const ScriptedHttp::Request&) { return Echo6(); });
    http_.Handle(list_url_, [this](const ScriptedHttp::Request& r) { return List(r); });
    http_.Handle(ddns_url_, [this](const ScriptedHttp::Request& r) {
      Arrive();
      if (on_update_) on_update_(r.Field("domain"));
      Elapse();
      return Update(r, "A");
    });
    http_.Handle(modify_url_, [this](const ScriptedHttp::Request& r) {
      Arrive();
      if (on_update_) on_update_(r.Field("domain"));
      Elapse();
      // Record.Modify sets any type; only AAAA is expected of it here.
      if (r.Field("record_type") != "AAAA") {
        return vexal::Result<std::string>(
            vexal::Fail("fake: Record.Modify of type \"" + r.Field("record_type") + "\""));
      }
      return Update(r, "AAAA");
    });
    http_.Handle(create_url_, [this](const ScriptedHttp::Request& r) {
      Arrive();
      Elapse();
      return Create(r);
    });
  }

  // Record.Create of the record `name` of type `type` of `domain` answers
  // with the failing code `code` and makes nothing ("": makes it again).
  void RefuseCreate(const std::string& domain, const std::string& name, const std::string& code,
                    const std::string& type = "A") {
    std::lock_guard lock(mu_);
    if (code.empty()) {
      create_refused_.erase({domain, name, type});
    } else {
      create_refused_[{domain, name, type}] = code;
    }
  }
  // Each record made from now on stays out of the next `listings` listings
  // of its domain.
  void LagCreates(int listings) {
    std::lock_guard lock(mu_);
    lag_ = listings;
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
  // Creates or changes the record `name` of type `type` of `domain` (a
  // new record is enabled, without a weight).
  void SetRecord(const std::string& domain, const std::string& name,
                 const std::string& value, const std::string& type = "A") {
    std::lock_guard lock(mu_);
    records_[domain][{name, type}].value = value;
  }
  // Sets the state of that record (made without a value if there is
  // none): enabled or disabled, and its weight ("": none). Record.List
  // lists them ("enabled" "1" or "0", "weight" a number when there is
  // one); Record.Modify rewrites them, as DNSPod does: the state to
  // "status" (enabled when it is not sent), the weight to "weight" (none
  // when it is not sent). Record.Ddns keeps them.
  void SetRecordState(const std::string& domain, const std::string& name, bool enabled,
                      const std::string& weight = "", const std::string& type = "A") {
    std::lock_guard lock(mu_);
    Record& r = records_[domain][{name, type}];
    r.enabled = enabled;
    r.weight = weight;
  }
  // Whether that record is enabled, and its weight ("": none).
  bool Enabled(const std::string& domain, const std::string& name,
               const std::string& type = "A") const {
    std::lock_guard lock(mu_);
    const Record* r = Find(domain, name, type);
    return r != nullptr && r->enabled;
  }
  std::string Weight(const std::string& domain, const std::string& name,
                     const std::string& type = "A") const {
    std::lock_guard lock(mu_);
    const Record* r = Find(domain, name, type);
    return r == nullptr ? "" : r->weight;
  }
  // Removes the record `name` of type `type` of `domain` (if there is one):
  // Record.List no longer lists it, until an update or SetRecord makes it
  // again.
  void RemoveRecord(const std::string& domain, const std::string& name,
                    const std::string& type = "A") {
    std::lock_guard lock(mu_);
    records_[domain].erase({name, type});
  }
  // The value of the record `name` of type `type` of `domain`; "" when
  // there is none.
  std::string Value(const std::string& domain, const std::string& name,
                    const std::string& type = "A") const {
    std::lock_guard lock(mu_);
    const Record* r = Find(domain, name, type);
    return r == nullptr ? "" : r->value;
  }
  // The update of this host's record of type `type` (Record.Ddns for A,
  // Record.Modify for AAAA) answers with the failing code "-15" and changes
  // nothing (or succeeds again when `refuse` is false).
  void RefuseUpdate(const std::string& domain, const std::string& name, bool refuse = true,
                    const std::string& type = "A") {
    std::lock_guard lock(mu_);
    if (refuse) {
      refused_[{domain, name, type}] = "-15";
    } else {
      refused_.erase({domain, name, type});
    }
  }
  // As RefuseUpdate, with the status code `code` instead of "-15" (for
  // the codes with which DNSPod refuses the account, not the record).
  void RefuseUpdateWith(const std::string& domain, const std::string& name,
                        const std::string& code, const std::string& type = "A") {
    std::lock_guard lock(mu_);
    refused_[{domain, name, type}] = code;
  }
  // While `refuse` holds, every API request is answered with code "-1"
  // (login failed), as DNSPod answers a bad token, and does nothing.
  void RefuseToken(bool refuse = true) {
    std::lock_guard lock(mu_);
    token_refused_ = refuse;
  }
  // The same for the API requests whose login_token is `token` alone.
  void RefuseLoginToken(const std::string& token, bool refuse = true) {
    std::lock_guard lock(mu_);
    if (refuse) {
      refused_tokens_.insert(token);
    } else {
      refused_tokens_.erase(token);
    }
  }
  // Each API request answered with code "-1" so far (RefuseToken,
  // RefuseLoginToken): with a clock, the time of its answer; without one,
  // the clock's epoch. Not forgotten by TakeRequests.
  std::vector<vexal::Clock::time_point> LoginRefusals() const {
    std::lock_guard lock(mu_);
    return login_refusals_;
  }
  // While `broken` holds, every exchange with this domain (listing and
  // updates) fails in transport; that comes before any other answer.
  void BreakDomain(const std::string& domain, bool broken = true) {
    std::lock_guard lock(mu_);
    if (broken) {
      broken_[domain] = vexal::Error{"connection refused"};
    } else {
      broken_.erase(domain);
    }
  }
  // As BreakDomain, each exchange running out of the transport's time limit
  // (vexal::TimedOut) instead.
  void TimeOutDomain(const std::string& domain, bool timing_out = true) {
    std::lock_guard lock(mu_);
    if (timing_out) {
      broken_[domain] = vexal::TimedOut("Operation timed out after 10000 milliseconds");
    } else {
      broken_.erase(domain);
    }
  }
  // Record.List of `domain` answers with `body` as it is (an error page, a
  // status without records) instead of listing the records; updates are
  // not touched. nullopt: lists the records again. A broken domain or a
  // refused token answers first.
  void AnswerList(const std::string& domain, std::optional<std::string> body) {
    std::lock_guard lock(mu_);
    if (body) {
      list_answers_[domain] = std::move(*body);
    } else {
      list_answers_.erase(domain);
    }
  }
  // Runs before each answer of the (IPv4) echo service, outside every lock.
  // Set it while no request is under way.
  void OnEcho(std::function<void()> hook) { on_echo_ = std::move(hook); }
  // Runs before each answer of Record.List, with the domain listed,
  // outside every lock, after the request has arrived (its time noted) and
  // before the clock is moved on for it. It may block, holding the listing
  // up; an exception it throws leaves through the caller's Post, as one of
  // the transport's would, and the request stays recorded. Set it while no
  // request is under way.
  void OnList(std::function<void(const std::string&)> hook) { on_list_ = std::move(hook); }
  // As OnList, before each answer of Record.Ddns and Record.Modify, with
  // the domain of the record updated.
  void OnUpdate(std::function<void(const std::string&)> hook) { on_update_ = std::move(hook); }

  // The requests since the last call, each as one text: "echo", "echo6",
  // "list <domain>", "ddns <domain> <sub_domain> <value>" (and
  // " #<record_id>" for a record made by Record.Create),
  // "modify <domain> <sub_domain> <value>",
  // "create <domain> <sub_domain> <record_type> <record_line> <value>", or
  // "<method> <url>" for any other. Forgets the ApiTimes too.
  std::vector<std::string> TakeRequests() {
    std::vector<std::string> out;
    std::set<std::string> made;
    {
      std::lock_guard lock(mu_);
      api_times_.clear();
      made = made_ids_;
    }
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
        if (made.contains(r.Field("record_id"))) out.back() += " #" + r.Field("record_id");
      } else if (r.method == "POST" && r.url == create_url_) {
        out.push_back("create " + r.Field("domain") + " " + r.Field("sub_domain") + " " +
                      r.Field("record_type") + " " + r.Field("record_line") + " " +
                      r.Field("value"));
      } else {
        out.push_back(r.method + " " + r.url);
      }
    }
    return out;
  }
  // With a clock: the times at which the API requests (not the echo
  // services') since the last TakeRequests arrived, in order. Without
  // one: empty.
  std::vector<vexal::Clock::time_point> ApiTimes() const {
    std::lock_guard lock(mu_);
    return api_times_;
  }

  vexal::Result<std::string> Get(const std::string& url, size_t max_reply) override {
    return http_.Get(url, max_reply);
  }
  vexal::Result<vexal::HttpReply> GetReply(const std::string& url, size_t max_reply) override {
    return http_.GetReply(url, max_reply);
  }
  vexal::Result<std::string> Post(const std::string& url, std::string_view content_type,
                                  std::string_view body, size_t max_reply) override {
    return http_.Post(url, content_type, body, max_reply);
  }
  vexal::Result<vexal::HttpReply> PostWithHeaders(const std::string& url,
                                                  std::span<const vexal::HttpHeader> headers,
                                                  std::string_view body,
                                                  size_t max_reply) override {
    return http_.PostWithHeaders(url, headers, body, max_reply);
  }

 private:
  struct Record {
    std::string value;
    bool enabled = true;
    std::string weight;  // "": none
    std::string id;      // made by Record.Create: its id; "": by position
    int unlisted = 0;    // the listings it still stays out of
  };

  vexal::Result<std::string> Echo() {
    if (on_echo_) on_echo_();
    std::lock_guard lock(mu_);
    return echo_;
  }
  vexal::Result<std::string> Echo6() {
    std::lock_guard lock(mu_);
    return echo6_;
  }

  // An API request has arrived: with a clock, its time is noted.
  void Arrive() {
    if (clock_ == nullptr) return;
    std::lock_guard lock(mu_);
    api_times_.push_back(clock_->Now());
  }
  // With a clock, moves it on by the latency of one request.
  void Elapse() {
    if (clock_ != nullptr) clock_->Advance(latency_);
  }

  vexal::Result<std::string> List(const ScriptedHttp::Request& r) {
    const std::string domain = r.Field("domain");
    Arrive();
    if (on_list_) on_list_(domain);
    Elapse();
    std::lock_guard lock(mu_);
    if (auto broken = broken_.find(domain); broken != broken_.end()) {
      return vexal::Result<std::string>(std::unexpected(broken->second));
    }
    if (loginRefused(r)) return std::string(kLoginFailed);
    if (auto a = list_answers_.find(domain); a != list_answers_.end()) return a->second;
    std::string records;
    int position = 100;
    for (auto& [key, record] : records_[domain]) {
      // A made record has its own id, and leaves the others' as they were.
      const std::string id = record.id.empty() ? std::to_string(position++) : record.id;
      if (record.unlisted > 0) {
        --record.unlisted;
        continue;
      }
      if (!records.empty()) records += ",";
      records += R"({"id":")" + id + R"(","name":")" + key.first +
                 R"(","type":")" + key.second + R"(","line":"默认","value":")" +
                 record.value + R"(","enabled":")" + (record.enabled ? "1" : "0") +
                 R"(","weight":)" + (record.weight.empty() ? "null" : record.weight) + "}";
    }
    return R"({"status":{"code":"1","message":"ok"},"records":[)" + records + "]}";
  }

  // Whether `r` is answered with "-1" (and noted so). mu_ held.
  bool loginRefused(const ScriptedHttp::Request& r) {
    if (!token_refused_ && !refused_tokens_.contains(r.Field("login_token"))) return false;
    login_refusals_.push_back(clock_ != nullptr ? clock_->Now() : vexal::Clock::time_point{});
    return true;
  }

  // Record.Ddns or Record.Modify of the record of type `type`.
  vexal::Result<std::string> Update(const ScriptedHttp::Request& r, const std::string& type) {
    const std::string domain = r.Field("domain");
    const std::string name = r.Field("sub_domain");
    std::lock_guard lock(mu_);
    if (auto broken = broken_.find(domain); broken != broken_.end()) {
      return vexal::Result<std::string>(std::unexpected(broken->second));
    }
    if (loginRefused(r)) return std::string(kLoginFailed);
    if (auto refused = refused_.find({domain, name, type}); refused != refused_.end()) {
      return R"({"status":{"code":")" + refused->second + R"(","message":"refused"}})";
    }
    Record& record = records_[domain][{name, type}];
    record.value = r.Field("value");
    if (type == "AAAA") {
      // Record.Modify rewrites the whole record: what is not sent takes
      // DNSPod's default.
      record.enabled = r.Field("status") != "disable";
      record.weight = r.Field("weight");
    }
    return std::string(R"({"status":{"code":"1","message":"ok"}})");
  }

  // Record.Create: the record made, unless refused.
  vexal::Result<std::string> Create(const ScriptedHttp::Request& r) {
    const std::string domain = r.Field("domain");
    const std::string name = r.Field("sub_domain");
    const std::string type = r.Field("record_type");
    std::lock_guard lock(mu_);
    if (auto broken = broken_.find(domain); broken != broken_.end()) {
      return vexal::Result<std::string>(std::unexpected(broken->second));
    }
    if (loginRefused(r)) return std::string(kLoginFailed);
    std::string code;
    if (auto refused = create_refused_.find({domain, name, type});
        refused != create_refused_.end()) {
      code = refused->second;
    } else if (records_[domain].contains({name, type})) {
      code = "104";
    }
    if (!code.empty()) {
      return R"({"status":{"code":")" + code + R"(","message":"refused"}})";
    }
    Record& record = records_[domain][{name, type}];
    record.value = r.Field("value");
    record.id = std::to_string(next_id_++);
    record.unlisted = lag_;
    made_ids_.insert(record.id);
    return R"({"status":{"code":"1","message":"ok"},"record":{"id":")" + record.id +
           R"(","name":")" + name + R"(","status":"enable"}})";
  }

  // mu_ held.
  const Record* Find(const std::string& domain, const std::string& name,
                     const std::string& type) const {
    auto d = records_.find(domain);
    if (d == records_.end()) return nullptr;
    auto r = d->second.find({name, type});
    return r == d->second.end() ? nullptr : &r->second;
  }

  const std::string echo_url_, echo6_url_, list_url_, ddns_url_, modify_url_, create_url_;
  FakeClock* const clock_;
  const std::chrono::nanoseconds latency_;
  ScriptedHttp http_;
  std::function<void()> on_echo_;
  std::function<void(const std::string&)> on_list_;
  std::function<void(const std::string&)> on_update_;
  mutable std::mutex mu_;  // guards everything below
  vexal::Result<std::string> echo_ = vexal::Fail("no echo set");
  vexal::Result<std::string> echo6_ = vexal::Fail("no IPv6 echo set");
  // domain -> (name, type) -> the record
  std::map<std::string, std::map<std::pair<std::string, std::string>, Record>> records_;
  // (domain, name, type) -> the code its update is answered with
  std::map<std::tuple<std::string, std::string, std::string>, std::string> refused_;
  // (domain, name, type) -> the code its create is answered with
  std::map<std::tuple<std::string, std::string, std::string>, std::string> create_refused_;
  int lag_ = 0;
  int next_id_ = 1000;
  std::set<std::string> made_ids_;  // the ids of the records Record.Create made
  std::map<std::string, vexal::Error> broken_;  // domain -> its transport's error
  std::map<std::string, std::string> list_answers_;  // domain -> body
  bool token_refused_ = false;
  std::set<std::string> refused_tokens_;  // login tokens answered with "-1"
  std::vector<vexal::Clock::time_point> login_refusals_;
  std::vector<vexal::Clock::time_point> api_times_;

  static constexpr char kLoginFailed[] = R"({"status":{"code":"-1","message":"Login failed"}})";
};

// ---------------------------------------------------------------- netlink

// One address as NetlinkBuilder writes it into an RTM_NEWADDR message. The
// family is that of `address`, else of `local` (IPv4 text: AF_INET), else
// AF_INET.
struct NetlinkAddress {
  std::string address{};  // IFA_ADDRESS as text; "" for none
  std::string local{};    // IFA_LOCAL as text; "" for none
  uint8_t flags = 0;      // ifa_flags, the 8 bits in the message's header
  std::optional<uint32_t> all_flags{};  // IFA_FLAGS, when set
  // IFA_CACHEINFO when either is set, the other then vexal::kForever.
  std::optional<uint32_t> preferred{};
  std::optional<uint32_t> valid{};
};

// The flags of a link that is up and has carrier, as the kernel lists
// them.
inline constexpr uint32_t kLinkWithCarrier =
    vexal::kLinkUp | vexal::kLinkRunning | vexal::kLinkLowerUp;

// Writes kernel messages as the kernel does, in the host's byte order, each
// padded to four bytes, with the sequence number given at construction.
// Addresses have a prefix length of 24 (IPv4) or 64 (IPv6) and global
// scope.
// Calls chain: NetlinkBuilder(7).Link(2, "eth0", kLinkWithCarrier).bytes().
class NetlinkBuilder {
 public:
  explicit NetlinkBuilder(uint32_t seq = 0) : seq_(seq) {}

  // The nlmsg_flags of the messages added from now on (at first 0).
  NetlinkBuilder& Flags(uint16_t flags) {
    flags_ = flags;
    return *this;
  }
  // A message of `type` whose payload is `payload`, as it is.
  NetlinkBuilder& Message(uint16_t type, std::string_view payload) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags_;
    header.nlmsg_seq = seq_;
    Put(bytes_, header);
    bytes_.append(payload);
    Pad(bytes_);
    return *this;
  }
  // RTM_NEWLINK (or RTM_DELLINK): ifinfomsg of `family` with the index
  // and `flags` (kLinkWithCarrier for a link that is up, 0 for one that is
  // down), then IFLA_IFNAME.
  NetlinkBuilder& Link(uint32_t index, std::string_view name, uint32_t flags,
                       uint16_t type = RTM_NEWLINK, uint8_t family = AF_UNSPEC) {
    ifinfomsg info{};
    info.ifi_family = family;
    info.ifi_index = static_cast<int>(index);
    info.ifi_flags = flags;
    std::string payload;
    Put(payload, info);
    payload += Attribute(IFLA_IFNAME, std::string(name) + '\0');
    return Message(type, payload);
  }
  // RTM_NEWADDR (or RTM_DELADDR) of `a` on interface `index`.
  NetlinkBuilder& Address(uint32_t index, const NetlinkAddress& a, uint16_t type = RTM_NEWADDR) {
    const std::string& family_text = a.address.empty() ? a.local : a.address;
    const bool ipv6 = !family_text.empty() && !vexal::IsIpv4Mapped(Ip(family_text));
    ifaddrmsg header{};
    header.ifa_family = ipv6 ? AF_INET6 : AF_INET;
    header.ifa_prefixlen = ipv6 ? 64 : 24;
    header.ifa_flags = a.flags;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = index;
    std::string payload;
    Put(payload, header);
    if (!a.address.empty()) payload += Attribute(IFA_ADDRESS, AddressBytes(a.address, ipv6));
    if (!a.local.empty()) payload += Attribute(IFA_LOCAL, AddressBytes(a.local, ipv6));
    if (a.all_flags) {
      std::string value;
      Put(value, *a.all_flags);
      payload += Attribute(IFA_FLAGS, value);
    }
    if (a.preferred || a.valid) {
      ifa_cacheinfo info{};
      info.ifa_prefered = a.preferred.value_or(vexal::kForever);
      info.ifa_valid = a.valid.value_or(vexal::kForever);
      std::string value;
      Put(value, info);
      payload += Attribute(IFA_CACHEINFO, value);
    }
    return Message(type, payload);
  }
  // NLMSG_DONE with the status -err (0: the dump is whole).
  NetlinkBuilder& Done(int err = 0) {
    std::string payload;
    Put(payload, -err);
    return Message(NLMSG_DONE, payload);
  }
  // NLMSG_ERROR with -err (0: an acknowledgement), quoting an empty
  // request header.
  NetlinkBuilder& Error(int err) {
    nlmsgerr e{};
    e.error = -err;
    std::string payload;
    Put(payload, e);
    return Message(NLMSG_ERROR, payload);
  }

  const std::string& bytes() const { return bytes_; }
  // The bytes so far; starts afresh.
  std::string Take() { return std::exchange(bytes_, {}); }

  // One attribute (rtattr) with `value`, padded.
  static std::string Attribute(uint16_t type, std::string_view value) {
    rtattr attr{};
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
    attr.rta_type = type;
    std::string out;
    Put(out, attr);
    out.append(value);
    Pad(out);
    return out;
  }

 private:
  template <typename T>
  static void Put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
    Pad(out);
  }
  static void Pad(std::string& out) { out.resize(NLMSG_ALIGN(out.size()), '\0'); }
  static vexal::IpAddress Ip(const std::string& text) {
    const auto ip = vexal::ParseIp(text);
    if (!ip) {
      std::fprintf(stderr, "NetlinkBuilder: \"%s\" is no address\n", text.c_str());
      std::abort();
    }
    return *ip;
  }
  static std::string AddressBytes(const std::string& text, bool ipv6) {
    const auto ip = Ip(text);
    return ipv6 ? std::string(ip.bytes.begin(), ip.bytes.end())
                : std::string(ip.bytes.begin() + 12, ip.bytes.end());
  }

  const uint32_t seq_;
  uint16_t flags_ = 0;
  std::string bytes_;
};

// The kernel's routing socket, driven by state: the links and addresses a
// test sets. Query answers as a kernel without strict checking does, with
// bytes of NetlinkBuilder: RTM_GETLINK by IFLA_IFNAME (or else by
// ifi_index) with the link, or NLMSG_ERROR ENODEV; an RTM_GETADDR dump with
// every address of the family, of all links in the order of their index
// (the request's ifa_index is not honoured), then NLMSG_DONE; anything else
// with NLMSG_ERROR EOPNOTSUPP. WaitEvents hands out the event batches the
// test pushed, in order; with a timeout and none queued it returns an empty
// batch at once; without one it waits for a push, failing after 5 s of real
// time so that a broken test fails instead of hanging. Thread-safe.
class FakeRtnetlink : public vexal::Rtnetlink {
 public:
  static constexpr std::chrono::seconds kRealLimit{5};

  // Creates or changes the link `name`, up with carrier (kLinkWithCarrier)
  // or down (no flags); its addresses stay.
  void SetLink(const std::string& name, uint32_t index, bool up = true) {
    std::lock_guard lock(mu_);
    links_[name] = {index, up};
  }
  // Removes the link `name` and its addresses.
  void RemoveLink(const std::string& name) {
    std::lock_guard lock(mu_);
    links_.erase(name);
    addresses_.erase(name);
  }
  // The addresses of the link `name`, both families, in the kernel's order.
  void SetAddresses(const std::string& name, std::vector<NetlinkAddress> addresses) {
    std::lock_guard lock(mu_);
    addresses_[name] = std::move(addresses);
  }
  // Every Query fails with `error` from now on; nullopt: answers again.
  void FailQueries(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    query_error_ = std::move(error);
  }

  // How many times Query has been called (failed calls too).
  size_t queries() const {
    std::lock_guard lock(mu_);
    return query_count_;
  }
  // The queries since the last call, each as one text: "link <name>" (or
  // "link #<index>"), "addresses ipv4 <index>" or "addresses ipv6 <index>"
  // (the index asked for), "other <type>", "malformed"; and "subscribe" for
  // each call of Subscribe.
  std::vector<std::string> TakeQueries() {
    std::lock_guard lock(mu_);
    return std::exchange(queries_, {});
  }

  // Queues a batch for WaitEvents.
  void PushEvents(Events events) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(events));
    cv_.notify_all();
  }
  // Queues a batch of one RTM_NEWADDR (or, `gone`, RTM_DELADDR) datagram
  // for an address of interface `index`.
  void PushAddressEvent(bool ipv6, uint32_t index, bool gone = false) {
    NetlinkAddress a{.address = ipv6 ? "2001:db8::1" : "192.0.2.1"};
    const uint16_t type = gone ? RTM_DELADDR : RTM_NEWADDR;
    PushEvents({NetlinkBuilder().Address(index, a, type).Take(), false});
  }
  // Queues a batch of one RTM_NEWLINK (or, `gone`, RTM_DELLINK) datagram
  // for interface `index` named `name`, with the link flags `flags`.
  void PushLinkEvent(uint32_t index, std::string_view name, uint32_t flags = kLinkWithCarrier,
                     bool gone = false) {
    const uint16_t type = gone ? RTM_DELLINK : RTM_NEWLINK;
    PushEvents({NetlinkBuilder().Link(index, name, flags, type).Take(), false});
  }
  // Queues an overflow (the kernel dropped events).
  void PushOverflow() { PushEvents({"", true}); }
  // WaitEvents fails with `error` from now on (as when subscribing fails);
  // nullopt: works again.
  void FailEvents(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    events_error_ = std::move(error);
  }

  // The timeouts of the WaitEvents calls so far, in order; a call is listed
  // as soon as it starts.
  std::vector<std::optional<std::chrono::milliseconds>> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Waits until WaitEvents has been called `n` times in all (the last may
  // still be waiting). False when that has not happened within
  // `real_limit` of real time.
  bool BlockUntilWaits(size_t n, std::chrono::nanoseconds real_limit = kRealLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_limit, [&] { return waits_.size() >= n; });
  }

  vexal::Result<std::string> Query(std::string_view request) override {
    std::lock_guard lock(mu_);
    ++query_count_;
    nlmsghdr header{};
    if (request.size() < NLMSG_HDRLEN) {
      queries_.push_back("malformed");
    } else {
      std::memcpy(&header, request.data(), sizeof header);
    }
    const std::string_view payload =
        request.substr(std::min<size_t>(NLMSG_HDRLEN, request.size()));
    std::string reply;
    if (request.size() < NLMSG_HDRLEN) {
      reply = NetlinkBuilder().Error(EINVAL).Take();
    } else if (header.nlmsg_type == RTM_GETLINK && payload.size() >= sizeof(ifinfomsg)) {
      reply = AnswerLink(header.nlmsg_seq, payload);
    } else if (header.nlmsg_type == RTM_GETADDR && (header.nlmsg_flags & NLM_F_DUMP) &&
               payload.size() >= sizeof(ifaddrmsg)) {
      reply = AnswerAddresses(header.nlmsg_seq, payload);
    } else {
      queries_.push_back("other " + std::to_string(header.nlmsg_type));
      reply = NetlinkBuilder(header.nlmsg_seq).Error(EOPNOTSUPP).Take();
    }
    if (query_error_) return vexal::Fail(*query_error_);
    return reply;
  }

  // Fails as WaitEvents does after FailEvents.
  vexal::Status Subscribe() override {
    std::lock_guard lock(mu_);
    queries_.push_back("subscribe");
    if (events_error_) return vexal::Fail(*events_error_);
    return {};
  }

  vexal::Result<Events> WaitEvents(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mu_);
    waits_.push_back(timeout);
    cv_.notify_all();
    if (events_error_) return vexal::Fail(*events_error_);
    if (events_.empty() && timeout) return Events{};
    if (!cv_.wait_for(lock, kRealLimit, [&] { return !events_.empty(); })) {
      return vexal::Fail("fake: no events pushed within 5 s");
    }
    Events out = std::move(events_.front());
    events_.pop_front();
    return out;
  }

 private:
  struct Link {
    uint32_t index;
    bool up;
  };

  std::string AnswerLink(uint32_t seq, std::string_view payload) {
    ifinfomsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    std::string_view attrs =
        payload.substr(std::min<size_t>(NLMSG_ALIGN(sizeof info), payload.size()));
    std::optional<std::string> name;
    while (attrs.size() >= sizeof(rtattr)) {
      rtattr attr;
      std::memcpy(&attr, attrs.data(), sizeof attr);
      if (attr.rta_len < sizeof attr || attr.rta_len > attrs.size()) break;
      if (attr.rta_type == IFLA_IFNAME) {
        const std::string_view value = attrs.substr(RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        name = std::string(value.substr(0, value.find('\0')));
      }
      attrs.remove_prefix(std::min<size_t>(RTA_ALIGN(attr.rta_len), attrs.size()));
    }
    queries_.push_back(name ? "link " + *name : "link #" + std::to_string(info.ifi_index));
    for (const auto& [n, link] : links_) {
      if (name ? n == *name : link.index == static_cast<uint32_t>(info.ifi_index)) {
        return NetlinkBuilder(seq).Link(link.index, n, link.up ? kLinkWithCarrier : 0).Take();
      }
    }
    return NetlinkBuilder(seq).Error(ENODEV).Take();
  }

  std::string AnswerAddresses(uint32_t seq, std::string_view payload) {
    ifaddrmsg asked;
    std::memcpy(&asked, payload.data(), sizeof asked);
    const bool ipv6 = asked.ifa_family == AF_INET6;
    queries_.push_back(std::string("addresses ") + (ipv6 ? "ipv6 " : "ipv4 ") +
                       std::to_string(asked.ifa_index));
    std::vector<std::pair<uint32_t, std::string>> by_index;
    for (const auto& [name, link] : links_) by_index.emplace_back(link.index, name);
    std::sort(by_index.begin(), by_index.end());
    NetlinkBuilder reply(seq);
    reply.Flags(NLM_F_MULTI);
    for (const auto& [index, name] : by_index) {
      const auto found = addresses_.find(name);
      if (found == addresses_.end()) continue;
      for (const NetlinkAddress& a : found->second) {
        const std::string& text = a.address.empty() ? a.local : a.address;
        const auto ip = vexal::ParseIp(text);
        if ((ip && !vexal::IsIpv4Mapped(*ip)) == ipv6) reply.Address(index, a);
      }
    }
    return reply.Done().Take();
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Link> links_;
  std::map<std::string, std::vector<NetlinkAddress>> addresses_;
  std::optional<std::string> query_error_;
  size_t query_count_ = 0;
  std::vector<std::string> queries_;
  std::deque<Events> events_;
  std::optional<std::string> events_error_;
  std::vector<std::optional<std::chrono::milliseconds>> waits_;
};

}  // namespace testing_support

#endif  // TESTING_DOUBLES_H_
