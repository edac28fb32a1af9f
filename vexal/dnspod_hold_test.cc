// The DNSPod client's hold and its request gate: which replies hold the
// client, how long, what is sent meanwhile, and how many requests may be in
// flight at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/clock.h"
#include "vexal/dnspod.h"
#include "vexal/http.h"

namespace vexal {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::ScriptedHttp;
using Request = ScriptedHttp::Request;

constexpr char kApi[] = "https://dnsapi.cn";
constexpr char kListUrl[] = "https://dnsapi.cn/Record.List";
constexpr char kDdnsUrl[] = "https://dnsapi.cn/Record.Ddns";

std::string Reply(const std::string& code, const std::string& message = "m") {
  return R"({"status":{"code":")" + code + R"(","message":")" + message +
         R"("}})";
}

// A Record.List reply holding the A record "www" with `value`.
std::string ListWith(const std::string& value) {
  return R"({"status":{"code":"1","message":"ok"},"records":[{"id":"7",)"
         R"("name":"www","type":"A","line":"default","value":")" +
         value + R"("}]})";
}

// Waits (without sleeping) until `done` is true; false after a few real
// seconds, so that a broken gate fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A request that DNSPod does not answer until the test lets it.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Every hold code, from either action, holds the client: the call that met
// it fails as refused and names the hold; every later call fails at once
// without a request until 5 minutes have passed.
TEST(DNSPodHoldTest, HoldCodesHoldTheClient) {
  for (const char* code : {"-1", "-2", "-7", "-8", "85", "-99"}) {
    for (const bool on_update : {false, true}) {
      SCOPED_TRACE(std::string("code ") + code +
                   (on_update ? " on Record.Ddns" : " on Record.List"));
      FakeClock clock;
      ScriptedHttp http;
      DNSPod client("1,abc", http, kApi, clock);
      if (on_update) {
        http.Respond(kListUrl, ListWith("9.9.9.9"));
        http.Respond(kDdnsUrl, Reply(code, "no"));
      } else {
        http.Respond(kListUrl, Reply(code, "Login fail"));
      }
      EXPECT_FALSE(client.OnHold());
      const auto met = client.SetDdnsRecord("example.com", "www", "1.2.3.4");
      ASSERT_FALSE(met.has_value());
      EXPECT_EQ(met.error().kind, FailureKind::kRefused);
      EXPECT_EQ(met.error().text, on_update ? "update record error" : "Login fail");
      ASSERT_TRUE(met.error().hold.has_value());
      EXPECT_EQ(*met.error().hold, (HoldStart{code, minutes(5)}));
      EXPECT_TRUE(client.OnHold());
      const size_t sent = http.Requests().size();

      // On hold: nothing is sent, whatever the domain or the call.
      clock.Advance(minutes(5) - std::chrono::nanoseconds(1));
      const auto held = client.SetDdnsRecord("example.org", "www", "1.2.3.4");
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error().kind, FailureKind::kOnHold);
      EXPECT_FALSE(held.error().hold.has_value());
      const auto listed = client.GetRecordList("example.com");
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().kind, FailureKind::kOnHold);
      EXPECT_EQ(http.Requests().size(), sent);

      // At 5 minutes the hold is over and the next call is sent.
      clock.Advance(std::chrono::nanoseconds(1));
      EXPECT_FALSE(client.OnHold());
      client.GetRecordList("example.com");
      EXPECT_EQ(http.Requests().size(), sent + 1);
    }
  }
}

// Codes outside the hold set, and texts that only resemble a hold code,
// fail the call as answered and leave the client free.
TEST(DNSPodHoldTest, OtherCodesDoNotHold) {
  const char* const codes[] = {"-15", "-3", "-4", "2", "3", "6", "8", "10",
                               "-10", "1 ", " -1", "-1 ", "+1", "1-", "-01",
                               "085", "-9", ""};
  for (const char* code : codes) {
    for (const bool on_update : {false, true}) {
      SCOPED_TRACE(std::string("code \"") + code + "\"" +
                   (on_update ? " on Record.Ddns" : " on Record.List"));
      FakeClock clock;
      ScriptedHttp http;
      DNSPod client("1,abc", http, kApi, clock);
      if (on_update) {
        http.Respond(kListUrl, ListWith("9.9.9.9"));
        http.Respond(kDdnsUrl, Reply(code));
      } else {
        http.Respond(kListUrl, Reply(code));
      }
      for (int call = 0; call < 3; ++call) {
        const auto status = client.SetDdnsRecord("example.com", "www", "1.2.3.4");
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, FailureKind::kAnswered);
        EXPECT_FALSE(status.error().hold.has_value());
      }
      EXPECT_FALSE(client.OnHold());
      EXPECT_EQ(http.RequestsTo(kListUrl).size(), 3u);
    }
  }
}

// Each failure says which kind it was; the texts stay as they were.
TEST(DNSPodHoldTest, FailureKinds) {
  struct Case {
    const char* name;
    ScriptedHttp::Reply list;
    ScriptedHttp::Reply ddns;
    FailureKind kind;
    std::string text;  // a part of the error text
    bool holds;
  };
  const Case cases[] = {
      {"listing not reached", Fail("Connection refused"), "", FailureKind::kUnreachable,
       "Connection refused", false},
      {"listing timed out",
       std::unexpected(TimedOut("Operation timed out after 10000 milliseconds")), "",
       FailureKind::kTimedOut, "timed out", false},
      {"update timed out", ListWith("9.9.9.9"),
       std::unexpected(TimedOut("Operation timed out after 10000 milliseconds")),
       FailureKind::kTimedOut, "timed out", false},
      {"listing not reached within the time limit",
       Fail("Not reached within the time limit: Connection timed out after 10000 milliseconds"),
       "", FailureKind::kUnreachable, "Connection timed out", false},
      {"update not reached", ListWith("9.9.9.9"), Fail("Connection reset by peer"),
       FailureKind::kUnreachable, "reset", false},
      {"listing is an HTML page", "<html>502</html>", "", FailureKind::kAnswered,
       "syntax error", false},
      {"update reply is cut short", ListWith("9.9.9.9"), R"({"status":{"co)",
       FailureKind::kAnswered, "syntax error", false},
      {"listing with a number for a ttl",
       R"({"status":{"code":"1"},"records":[{"id":"7","name":"www","type":"A","ttl":600}]})",
       "", FailureKind::kAnswered, "ttl", false},
      {"record not found", R"({"status":{"code":"1"},"records":[]})", "",
       FailureKind::kAnswered, "record not found", false},
      {"update refused", ListWith("9.9.9.9"), Reply("-15"), FailureKind::kAnswered,
       "update record error", false},
      {"listing code not 1", Reply("9", "busy"), "", FailureKind::kAnswered, "busy", false},
      // A hold code in a reply that is otherwise odd still holds.
      {"refusal with a number elsewhere",
       R"({"status":{"code":"-8","message":"blocked","created_at":5}})", "",
       FailureKind::kRefused, "created_at", true},
      {"update refusal: only the code is read", ListWith("9.9.9.9"),
       R"({"status":{"code":"-2","message":3}})", FailureKind::kRefused,
       "update record error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedHttp http;
    DNSPod client("1,abc", http, kApi, clock);
    http.Script(kListUrl, {c.list});
    http.Script(kDdnsUrl, {c.ddns});
    const auto status = client.SetDdnsRecord("example.com", "www", "1.2.3.4");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, c.kind);
    EXPECT_NE(status.error().text.find(c.text), std::string::npos) << status.error().text;
    EXPECT_EQ(status.error().hold.has_value(), c.holds);
    EXPECT_EQ(client.OnHold(), c.holds);
  }
}

// Holds in a row last 5, 10, 20, 40 and then 60 minutes; a reply with code
// "1" starts the row afresh.
TEST(DNSPodHoldTest, HoldsDoubleUpToAnHourUntilASuccess) {
  FakeClock clock;
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi, clock);
  std::string list_reply = Reply("-1", "Login fail");
  http.Handle(kListUrl, [&](const Request&) -> ScriptedHttp::Reply { return list_reply; });

  auto next_hold = [&]() -> std::optional<minutes> {
    const auto status = client.GetRecordList("example.com");
    if (status || !status.error().hold) return std::nullopt;
    return status.error().hold->length;
  };
  std::vector<minutes::rep> lengths;
  for (int i = 0; i < 7; ++i) {
    const auto hold = next_hold();
    ASSERT_TRUE(hold.has_value()) << "hold " << i;
    lengths.push_back(hold->count());
    // Still on hold a moment before the end, free at the end.
    clock.Advance(*hold - seconds(1));
    EXPECT_TRUE(client.OnHold()) << "hold " << i;
    clock.Advance(seconds(1));
    EXPECT_FALSE(client.OnHold()) << "hold " << i;
  }
  EXPECT_EQ(lengths, (std::vector<minutes::rep>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(http.Requests().size(), 7u);

  // A success ends the row, whatever the action it answered.
  list_reply = ListWith("9.9.9.9");
  const auto missing = client.SetDdnsRecord("example.com", "ftp", "1.2.3.4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "record not found");  // but the code was "1"
  list_reply = Reply("-1", "Login fail");
  EXPECT_EQ(next_hold(), minutes(5));
  clock.Advance(minutes(5));
  EXPECT_EQ(next_hold(), minutes(10));
}

// The gate alone: one request at a time until a success proves the token,
// then two; a hold turns away those waiting and those still to come.
TEST(RequestGateTest, InFlightLimitsAndHold) {
  FakeClock clock;
  RequestGate gate(clock);
  using Reply = RequestGate::Reply;

  // Unproven: a second caller waits until the first leaves.
  ASSERT_TRUE(gate.Enter());
  std::atomic<int> second{-1};
  std::thread waiter([&] { second = gate.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(second.load(), -1);
  EXPECT_EQ(gate.Leave(Reply::kOther, "3"), std::nullopt);  // not a proof
  waiter.join();
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(gate.Waiting(), 0);
  // Still unproven after a reply other than "1": the limit stays at one.
  std::atomic<int> third{-1};
  std::thread waiter3([&] { third = gate.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(gate.Leave(Reply::kSuccess, "1"), std::nullopt);
  waiter3.join();
  EXPECT_EQ(third.load(), 1);

  // Proven: two at once, a third waits.
  ASSERT_TRUE(gate.Enter());  // two in flight now
  std::atomic<int> fourth{-1};
  std::thread waiter4([&] { fourth = gate.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(fourth.load(), -1);

  // A refusal begins a hold: the waiting caller is turned away, and so is
  // anyone after it.
  EXPECT_EQ(gate.Leave(Reply::kHold, "-1"), (HoldStart{"-1", minutes(5)}));
  waiter4.join();
  EXPECT_EQ(fourth.load(), 0);
  EXPECT_FALSE(gate.Enter());
  // The other request's refusal, arriving during the hold, neither begins
  // nor lengthens one.
  EXPECT_EQ(gate.Leave(Reply::kHold, "-8"), std::nullopt);
  clock.Advance(minutes(5));
  EXPECT_FALSE(gate.OnHold());

  // After a hold the token is unproven again: one at a time.
  ASSERT_TRUE(gate.Enter());
  std::atomic<int> fifth{-1};
  std::thread waiter5([&] { fifth = gate.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  // The next hold doubles: the straggler did not count as a hold.
  EXPECT_EQ(gate.Leave(Reply::kHold, "-1"), (HoldStart{"-1", minutes(10)}));
  waiter5.join();
  EXPECT_EQ(fifth.load(), 0);
}

// Gates sharing a ledger: the refusals of any of them count for all, and
// with the requests in flight never make more than two together. A new
// gate (another token) is held once two refusals are younger than 5
// minutes, and free again as the older one passes that age.
TEST(RequestGateTest, SharedLedgerBoundsTheRefusalsOfAllGates) {
  using Reply = RequestGate::Reply;
  FakeClock clock;
  const auto ledger = std::make_shared<RefusalLedger>();
  RequestGate proven(clock, ledger);
  ASSERT_TRUE(proven.Enter());
  proven.Leave(Reply::kSuccess, "1");

  // Two in flight: the proven gate's; another gate's request waits for one
  // to end, whichever gate it is of.
  ASSERT_TRUE(proven.Enter());
  ASSERT_TRUE(proven.Enter());
  RequestGate first(clock, ledger);
  std::atomic<int> admitted{-1};
  std::thread waiter([&] { admitted = first.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return first.Waiting() == 1; }));
  EXPECT_EQ(admitted.load(), -1);
  proven.Leave(Reply::kSuccess, "1");
  waiter.join();
  EXPECT_EQ(admitted.load(), 1);
  proven.Leave(Reply::kSuccess, "1");

  // The first refusal holds its gate alone; the proven gate goes on, one
  // request at a time while the refusal counts.
  EXPECT_EQ(first.Leave(Reply::kHold, "-1"), (HoldStart{"-1", minutes(5)}));
  EXPECT_TRUE(first.OnHold());
  EXPECT_FALSE(proven.OnHold());
  ASSERT_TRUE(proven.Enter());
  RequestGate second(clock, ledger);
  std::thread waiter2([&] { admitted = second.Enter() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return second.Waiting() == 1; }));
  proven.Leave(Reply::kSuccess, "1");
  waiter2.join();
  ASSERT_EQ(admitted.load(), 1);

  // The second refusal, a minute later, holds every gate: the proven one,
  // and a new one that has never sent anything, until the first refusal is
  // 5 minutes old.
  clock.Advance(minutes(1));
  EXPECT_EQ(second.Leave(Reply::kHold, "-1"), (HoldStart{"-1", minutes(5)}));
  RequestGate third(clock, ledger);
  for (RequestGate* gate : {&proven, &third}) {
    EXPECT_TRUE(gate->OnHold());
    EXPECT_EQ(gate->HoldLeft(), std::optional<std::chrono::nanoseconds>(minutes(4)));
    EXPECT_FALSE(gate->Enter());
  }
  clock.Advance(minutes(4) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(third.Enter());
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(proven.OnHold());
  EXPECT_FALSE(first.OnHold());
  EXPECT_TRUE(second.OnHold()) << "its own hold, to 6 minutes";
  ASSERT_TRUE(third.Enter());
  EXPECT_EQ(third.Leave(Reply::kHold, "-1"), (HoldStart{"-1", minutes(5)}));
  // Two younger than 5 minutes again (at 1 and 5 minutes): held until 6.
  EXPECT_EQ(proven.HoldLeft(), std::optional<std::chrono::nanoseconds>(minutes(1)));
  // The first gate's own hold is over; the ledger holds it a minute more.
  EXPECT_EQ(first.HoldLeft(), std::optional<std::chrono::nanoseconds>(minutes(1)));
  clock.Advance(minutes(1));
  EXPECT_FALSE(first.OnHold());
  EXPECT_FALSE(proven.OnHold());
}

// Through the client: a call made while another's request is in flight
// sends nothing once that request's reply has begun a hold.
TEST(DNSPodHoldTest, NoRequestStartsOnceAHoldBegins) {
  FakeClock clock;
  ScriptedHttp http;
  DNSPod client("1,abc", http, kApi, clock);
  Latch answer;
  std::atomic<int> arrived{0};
  http.Handle(kListUrl, [&](const Request&) -> ScriptedHttp::Reply {
    ++arrived;
    answer.Wait();
    return Reply("-1", "Login fail");
  });
  std::optional<DnspodStatus> first, second;
  std::thread a([&] { first = client.SetDdnsRecord("a.com", "www", "1.2.3.4"); });
  ASSERT_TRUE(Eventually([&] { return arrived.load() == 1; }));
  std::thread b([&] { second = client.SetDdnsRecord("b.com", "www", "1.2.3.4"); });
  answer.Open();
  a.join();
  b.join();
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind, FailureKind::kRefused);
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind, FailureKind::kOnHold);
  EXPECT_EQ(http.Requests().size(), 1u);
}

}  // namespace
}  // namespace vexal
