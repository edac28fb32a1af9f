/*
 * Drives Delivery through Post with scripted HTTP and program doubles, then checks what was sent,
 * at what fake time, and what was logged. The sending happens on other threads, so the tests poll
 * with Eventually for a count of requests, calls or lines before they compare; destroying the
 * Delivery sooner would drop what is still queued. A Gate keeps one exchange open, which makes the
 * overflow counts exact. The doubles are declared before the Delivery that uses them, so that they
 * outlive its threads.
 */
#include "vexal/delivery.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "testing/log_lines.h"

namespace vexal {
namespace {

using testing_support::Eventually;
using testing_support::FakeClock;
using testing_support::NotifyDroppedLine;
using testing_support::NotifyOverflowLine;
using testing_support::RecordingSink;
using testing_support::ScriptedHttp;
using testing_support::ScriptedRunner;
using Lines = std::vector<std::string>;

// The number goes into both address and message, so a filled URL shows which notification it came
// from: Numbered(3) has the message "n3" and an address ending in ".3".
Notification Numbered(int i, Event event = Event::kUpdated) {
  Notification n;
  n.event = event;
  n.host = "home.example.org";
  n.type = "A";
  n.address = "203.0.113." + std::to_string(i);
  n.message = "n" + std::to_string(i);
  n.time = "2027/01/02 20:00:00";
  return n;
}

NotifyTarget UrlTarget(const std::string& label, std::string url, EventSet events = kAllEvents) {
  NotifyTarget t;
  t.Label = label;
  t.Url = std::move(url);
  t.Events = events;
  return t;
}

// Opens a gate that holds up every request to its URL until Open.
class Gate {
 public:
  ScriptedHttp::Handler Handler() {
    return [this](const ScriptedHttp::Request&) -> ScriptedHttp::Reply {
      // Counted before the wait, so a test can tell that a request is in flight while the gate is
      // still shut.
      ++entered_;
      opened_.wait();
      return std::string("ok");
    };
  }
  // Call it once, since a second set_value throws, and before the Delivery is destroyed, since its
  // join waits for the handler to return. Later requests then pass without waiting.
  void Open() { promise_.set_value(); }
  int entered() const { return entered_.load(); }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, which must therefore be declared first. A shared future lets any
  // number of requests wait on the one promise.
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::atomic<int> entered_{0};
};

class DeliveryTest : public ::testing::Test {
 protected:
  // The lines logged so far, without their time stamps and line ends.
  Lines Logged() {
    Lines out;
    for (const std::string& line : sink_.lines()) {
      // Cuts the 20 characters of the stamp and the line end: a line of 50 characters keeps the 29
      // from index 20 to 48.
      out.push_back(line.substr(20, line.size() - 21));
    }
    return out;
  }
  std::vector<std::string> Urls(ScriptedHttp& http) {
    std::vector<std::string> out;
    for (const auto& r : http.Requests()) out.push_back(r.url);
    return out;
  }

  FakeClock clock_;
  RecordingSink sink_;
  // The time is fixed; the lines' stamps do not follow clock_.
  Logger logger_{sink_, [] { return std::chrono::system_clock::time_point{}; }};
  ScriptedRunner runner_;
};

TEST_F(DeliveryTest, EachTargetGetsTheEventsItTakesFilledForIt) {
  ScriptedHttp hook;
  hook.Respond("https://hook.test/send", "{}");
  hook.HandleOthers([](const ScriptedHttp::Request&) { return ScriptedHttp::Reply("ok"); });
  NotifyTarget json = UrlTarget("json", "https://hook.test/send", EventBit(Event::kFailed));
  json.Body = R"({"text":"{event} {message}"})";
  NotifyTarget program;
  program.Label = "program";
  program.Command = "/usr/local/bin/tell";
  program.Args = {"--host", "{host}"};
  {
    Delivery delivery({{json, &hook},
                       {UrlTarget("get", "http://ping.test/{event}/{address}"), &hook},
                       {program, nullptr}},
                      runner_, clock_, logger_);
    delivery.Post(Numbered(1, Event::kUpdated));
    delivery.Post(Numbered(2, Event::kFailed));
    // Three requests: one from "json", which takes only kFailed, and two from "get", which takes
    // both events. The program takes both as well, hence two calls.
    ASSERT_TRUE(Eventually([&] { return hook.Requests().size() == 3 && runner_.Calls().size() == 2; }));
  }
  EXPECT_EQ(hook.RequestsTo("https://hook.test/send"),
            (std::vector<ScriptedHttp::Request>{
                {"POST", "https://hook.test/send", "application/json", R"({"text":"failed n2"})"}}));
  EXPECT_EQ(hook.RequestsTo("https://hook.test/send")[0].max_reply, Delivery::kReplyLimit);
  // Two senders share this client, so the POST may fall anywhere among the GETs. Only the order
  // within one target is fixed, so the GETs are picked out before comparing.
  std::vector<std::string> gets;
  for (const auto& r : hook.Requests()) {
    if (r.method == "GET") gets.push_back(r.url);
  }
  EXPECT_EQ(gets, (std::vector<std::string>{"http://ping.test/updated/203.0.113.1",
                                            "http://ping.test/failed/203.0.113.2"}));
  const auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/usr/local/bin/tell");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--host", "home.example.org"}));
  EXPECT_EQ(calls[1].env, NotificationEnvironment(Numbered(2, Event::kFailed)));
  EXPECT_TRUE(Logged().empty());
}

// While the sender is held up in an exchange, the queue keeps the newest
// 64: the oldest are dropped, and one line tells how many.
TEST_F(DeliveryTest, FullQueueDropsTheOldestAndSaysSoOnce) {
  ScriptedHttp hook;
  Gate gate;
  hook.HandleOthers(gate.Handler());
  Delivery delivery({{UrlTarget("slow", "http://slow.test/{message}"), &hook}}, runner_, clock_,
                    logger_);
  delivery.Post(Numbered(0));
  // Notification 0 must have left the queue before the rest are posted. Were it still queued, 68
  // entries would compete for 64 places and 4 would be dropped, not 3.
  ASSERT_TRUE(Eventually([&] { return gate.entered() == 1; }));
  // 1 to 64 fill the queue; 65, 66 and 67 then push out 1, 2 and 3.
  for (int i = 1; i <= 67; ++i) delivery.Post(Numbered(i));
  gate.Open();
  // Notification 0 and the 64 that stayed queued, 4 to 67.
  ASSERT_TRUE(Eventually([&] { return hook.Requests().size() == 65; }));
  ASSERT_TRUE(Eventually([&] { return !Logged().empty(); }));
  std::vector<std::string> want = {"http://slow.test/n0"};
  for (int i = 4; i <= 67; ++i) want.push_back("http://slow.test/n" + std::to_string(i));
  EXPECT_EQ(Urls(hook), want);
  EXPECT_EQ(Logged(), Lines{NotifyOverflowLine("slow", 3)});
}

// A failure is tried again once, 30 s later; a second failure drops the
// notification with a line naming the target, never its URL.
TEST_F(DeliveryTest, FailureRetriedOnceAfterThirtySeconds) {
  struct Case {
    const char* name;
    std::vector<ScriptedHttp::Reply> replies;
    std::vector<long> statuses;
    size_t requests;
    Lines lines;
  };
  // KEY stands in the URL and in one transport error's text, but in no expected line, so a logged
  // URL or error text would fail the comparison. 399 and 404 lie on either side of the limit at
  // 400.
  const Case cases[] = {
      {"500 twice", {std::string("err")}, {500}, 2, {NotifyDroppedLine("hook", "HTTP状态码500")}},
      {"404, then 200", {std::string("x")}, {404, 200}, 2, {}},
      {"399 is no failure", {std::string("x")}, {399}, 1, {}},
      {"transport error twice", {Fail("Could not resolve host: KEY.test")}, {}, 2,
       {NotifyDroppedLine("hook", "传输失败")}},
      {"time limit twice", {std::unexpected(TimedOut("after 10000 ms"))}, {}, 2,
       {NotifyDroppedLine("hook", "超时")}},
      {"transport error, then 200", {Fail("refused"), std::string("ok")}, {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Take();
    const std::string url = "https://hook.test/KEY/{message}";
    const std::string filled = "https://hook.test/KEY/n1";
    ScriptedHttp hook;
    std::vector<Clock::time_point> times;
    std::mutex mu;
    std::vector<ScriptedHttp::Reply> replies = c.replies;
    size_t next = 0;
    hook.Handle(filled, [&](const ScriptedHttp::Request&) {
      std::lock_guard lock(mu);
      times.push_back(clock_.Now());
      // Past the end of the list the last reply repeats: with one reply, the second call takes
      // index min(1, 0) = 0. With two, the first attempt gets the failure and the retry the
      // success.
      ScriptedHttp::Reply r = replies[std::min(next, replies.size() - 1)];
      ++next;
      return r;
    });
    // Answers notification 2, whose URL differs from `filled`, so `times` holds only the attempts
    // for notification 1.
    hook.HandleOthers([](const ScriptedHttp::Request&) { return ScriptedHttp::Reply("ok"); });
    if (!c.statuses.empty()) hook.ScriptStatus(filled, c.statuses);
    // Read afresh for each case, because clock_ is shared by them all and keeps the time the
    // earlier retries have used up.
    const Clock::time_point start = clock_.Now();
    {
      Delivery delivery({{UrlTarget("hook", url), &hook}}, runner_, clock_, logger_);
      delivery.Post(Numbered(1));
      ASSERT_TRUE(Eventually([&] { return hook.Requests().size() == c.requests; }));
      // The line is printed only after the second reply is back, so the count of requests alone
      // does not show that it was written.
      if (!c.lines.empty()) {
        ASSERT_TRUE(Eventually([&] { return !sink_.lines().empty(); }));
      }
      // Nothing more comes: the next notification is the next request.
      delivery.Post(Numbered(2));
      ASSERT_TRUE(Eventually([&] { return hook.Requests().size() == c.requests + 1; }));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(times.size(), c.requests);
    EXPECT_EQ(times[0], start);
    if (c.requests == 2) {
      EXPECT_EQ(times[1] - times[0], Delivery::kRetryDelay);
    }
    EXPECT_EQ(Logged(), c.lines);
  }
}

TEST_F(DeliveryTest, ProgramFailuresRetriedOnceThenDropped) {
  using Kind = ProgramExit::Kind;
  struct Case {
    ProgramExit exit;
    std::string reason;
  };
  // Each kind has its own text. The value shows only for an exit status or a signal: the 2 given
  // with kNotStarted must not appear in the reason.
  const Case cases[] = {
      {{Kind::kExited, 2}, "退出状态2"},
      {{Kind::kSignaled, 9}, "被信号9终止"},
      {{Kind::kTimedOut, 0}, "超时被终止"},
      {{Kind::kNotStarted, 2}, "无法启动"},
  };
  NotifyTarget program;
  program.Label = "script";
  program.Command = "/opt/notify";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    sink_.Take();
    // A runner for each case, so that the count of calls starts at zero.
    ScriptedRunner runner;
    runner.Script({c.exit});
    {
      Delivery delivery({{program, nullptr}}, runner, clock_, logger_);
      delivery.Post(Numbered(1));
      // The line comes only after the second attempt has failed, so waiting for it covers both
      // calls. Leaving the block earlier could make the destructor cancel the retry.
      ASSERT_TRUE(Eventually([&] { return !sink_.lines().empty(); }));
    }
    EXPECT_EQ(runner.Calls().size(), 2u);
    EXPECT_EQ(Logged(), Lines{NotifyDroppedLine("script", c.reason)});
  }
}

// A target that never answers holds up neither Post nor another target,
// its queue full or not.
TEST_F(DeliveryTest, BlockingTargetDelaysNeitherPostNorOthers) {
  ScriptedHttp stuck, fine;
  Gate gate;
  stuck.HandleOthers(gate.Handler());
  fine.HandleOthers([](const ScriptedHttp::Request&) { return ScriptedHttp::Reply("ok"); });
  NotifyTarget program;
  program.Label = "program";
  program.Command = "/opt/notify";
  program.Events = EventBit(Event::kUpdated);
  Delivery delivery({{UrlTarget("stuck", "http://stuck.test/{message}"), &stuck},
                     {UrlTarget("fine", "http://fine.test/{message}", EventBit(Event::kUpdated)),
                      &fine},
                     {program, nullptr}},
                    runner_, clock_, logger_);
  delivery.Post(Numbered(0));
  ASSERT_TRUE(Eventually([&] { return gate.entered() == 1; }));
  // Starts at 1 for notification 0, posted above, so 160 means that the loop has finished.
  std::atomic<int> posted{1};
  std::thread poster([&] {
    // 60 for every target, then 100 that only the stuck one takes.
    for (int i = 1; i < 160; ++i) {
      delivery.Post(Numbered(i, i < 60 ? Event::kUpdated : Event::kHeld));
      ++posted;
    }
  });
  // All are posted, and the other targets take theirs, while the first
  // target's first exchange has not come back.
  const bool all_posted = Eventually([&] { return posted.load() == 160; });
  const bool others_done =
      Eventually([&] { return fine.Requests().size() == 60 && runner_.Calls().size() == 60; });
  // Still the first exchange: everything counted so far happened while it was held up.
  EXPECT_EQ(gate.entered(), 1);
  gate.Open();
  poster.join();
  EXPECT_TRUE(all_posted);
  EXPECT_TRUE(others_done);
  ASSERT_TRUE(Eventually([&] { return stuck.Requests().size() == 65; }));
  ASSERT_TRUE(Eventually([&] { return !Logged().empty(); }));
  // Of the 159 posted behind notification 0, the newest 64 stay, 96 to 159, and 95 are dropped.
  // With notification 0 that makes the 65 requests awaited above.
  EXPECT_EQ(Logged(), Lines{NotifyOverflowLine("stuck", 159 - 64)});
  EXPECT_EQ(Urls(stuck).back(), "http://stuck.test/n159");
}

}  // namespace
}  // namespace vexal
