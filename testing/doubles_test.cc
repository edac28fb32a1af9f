// The doubles that other tests lean on without seeing: the form decoder
// (the stand-ins read every request with it), the order in which the
// scripted client picks a reply, what the fake provider answers and when, what the clock and the sink note, when the
// fake signals come, and how the routing socket's double answers and hands
// out events.
#include "testing/doubles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST(DecodeFormTest, Fields) {
  struct Case {
    std::string body;
    Fields want;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%41%62=%2c%2C%e9%BB%98", {{"Ab", ",,\xE9\xBB\x98"}}},
      {"v=%00x", {{"v", std::string("\0x", 2)}}},
      {"v=%2B+%26%3D", {{"v", "+ &="}}},
      // Malformed escapes stay as they are.
      {"v=%zz%4g%", {{"v", "%zz%4g%"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=1%", {{"v", "1%"}}},
      // A field without "=" has no value; empty fields are skipped.
      {"flag", {{"flag", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=1=2", {{"a", "1=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\"");
    EXPECT_EQ(DecodeForm(c.body), c.want);
  }
}

TEST(ScriptedHttpTest, ReplyChoice) {
  ScriptedHttp http;
  http.Script("u/script", {std::string("one"), vexal::Fail("two"), std::string("three")});
  http.Respond("u/both", "scripted");
  http.Handle("u/both", [](const ScriptedHttp::Request& r) -> ScriptedHttp::Reply {
    return "handled " + r.method;
  });
  http.Respond("u/later", "first");
  http.Script("u/later", {std::string("second")});

  struct Step {
    const char* url;
    std::string want;  // the body, or "error: <text>"
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.url);
      const auto reply = http.Get(s.url, 100);
      EXPECT_EQ(reply ? *reply : "error: " + reply.error().text, s.want);
    }
  };
  run({
      // The script in order, its last reply repeated.
      {"u/script", "one"},
      {"u/script", "error: two"},
      {"u/script", "three"},
      {"u/script", "three"},
      // A handler wins over a script.
      {"u/both", "handled GET"},
      // Script appends: the first reply is not repeated while another follows.
      {"u/later", "first"},
      {"u/later", "second"},
      {"u/later", "second"},
      {"u/none", "error: fake: no reply for u/none"},
  });
  http.HandleOthers([](const ScriptedHttp::Request& r) -> ScriptedHttp::Reply {
    return "other " + r.url;
  });
  run({{"u/none", "other u/none"}, {"u/script", "three"}, {"u/both", "handled GET"}});
}

TEST(ScriptedHttpTest, RecordsEveryRequest) {
  ScriptedHttp http;
  http.Respond("u/a", "ok");
  ASSERT_TRUE(http.Get("u/a", 100));
  ASSERT_TRUE(http.Post("u/a", "text/plain", "x=1&y=%20&x=2", 200));
  EXPECT_FALSE(http.Post("u/b", "", "", 300));  // no reply, still recorded

  const std::vector<ScriptedHttp::Request> want = {
      {"GET", "u/a", "", ""},
      {"POST", "u/a", "text/plain", "x=1&y=%20&x=2"},
      {"POST", "u/b", "", ""}};
  EXPECT_EQ(http.Requests(), want);
  EXPECT_EQ(http.RequestsTo("u/a"), (std::vector{want[0], want[1]}));
  EXPECT_EQ(want[1].Field("x"), "1");  // the first of a repeated field
  EXPECT_EQ(want[1].Field("y"), " ");
  EXPECT_EQ(want[1].Field("z"), "");
  std::vector<size_t> limits;
  for (const auto& r : http.Requests()) limits.push_back(r.max_reply);
  EXPECT_EQ(limits, (std::vector<size_t>{100, 200, 300}));
  EXPECT_EQ(http.TakeRequests(), want);
  EXPECT_TRUE(http.Requests().empty());
}

// A reply over the call's limit fails as the transport fails it; a reply of
// exactly the limit, or an error, comes through.
TEST(ScriptedHttpTest, StatusScriptInOrderThenTheLast) {
  ScriptedHttp http;
  http.Respond("http://a.test/", "body");
  http.Respond("http://b.test/", "other");
  http.ScriptStatus("http://a.test/", {500, 404});
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(http.GetReply("http://a.test/", 100)->status);
  const vexal::HttpHeader type{"Content-Type", "text/plain"};
  statuses.push_back(http.PostWithHeaders("http://b.test/", std::span(&type, 1), "x", 100)->status);
  EXPECT_EQ(statuses, (std::vector<long>{500, 404, 404, 200}));
  EXPECT_EQ(http.GetReply("http://a.test/", 100)->body, "body");
  EXPECT_FALSE(http.GetReply("http://none.test/", 100));
}

TEST(ScriptedRunnerTest, ScriptInOrderThenTheLastAndEveryCallNoted) {
  using Kind = vexal::ProgramExit::Kind;
  ScriptedRunner runner;
  const std::vector<std::string> args = {"a", "b"};
  const std::vector<std::string> env = {"X=1"};
  EXPECT_TRUE(runner.Run("/bin/x", args, env).ok());  // no script: exit 0
  runner.Script({{Kind::kExited, 3}, {Kind::kTimedOut, 0}});
  EXPECT_EQ(runner.Run("/bin/x", args, env), (vexal::ProgramExit{Kind::kExited, 3}));
  EXPECT_EQ(runner.Run("/bin/x", args, env), (vexal::ProgramExit{Kind::kTimedOut, 0}));
  EXPECT_EQ(runner.Run("/bin/y", {}, {}), (vexal::ProgramExit{Kind::kTimedOut, 0}));
  runner.Handle([](const ScriptedRunner::Call& c) {
    return vexal::ProgramExit{Kind::kExited, static_cast<int>(c.args.size())};
  });
  EXPECT_EQ(runner.Run("/bin/z", args, {}), (vexal::ProgramExit{Kind::kExited, 2}));
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (ScriptedRunner::Call{"/bin/x", args, env}));
  EXPECT_EQ(calls[3], (ScriptedRunner::Call{"/bin/y", {}, {}}));
  EXPECT_EQ(calls[4].path, "/bin/z");
}

TEST(ScriptedHttpTest, ReplyOverTheLimitFails) {
  struct Case {
    ScriptedHttp::Reply reply;
    size_t limit;
    std::string want;  // the body, or "error: <text>"
  };
  const Case cases[] = {
      {std::string("12345"), 5, "12345"},
      {std::string("123456"), 5, "error: reply larger than 5 bytes"},
      {std::string(""), 0, ""},
      {std::string("x"), 0, "error: reply larger than 0 bytes"},
      {vexal::Fail("refused"), 0, "error: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    for (const bool post : {false, true}) {
      ScriptedHttp http;
      http.Script("u", {c.reply});
      const auto reply = post ? http.Post("u", "", "", c.limit) : http.Get("u", c.limit);
      EXPECT_EQ(reply ? *reply : "error: " + reply.error().text, c.want)
          << (post ? "POST" : "GET");
    }
  }
}

// The fake provider over plain requests: what Record.List and the updates
// answer from its state, the refusals and breaks, each with its way back.
namespace provider {

constexpr char kEcho[] = "http://echo.test/";
constexpr char kApi[] = "https://api.test";
constexpr char kForm[] = "application/x-www-form-urlencoded";

std::string Text(const vexal::Result<std::string>& reply) {
  return reply ? *reply : "error: " + reply.error().text;
}
std::string List(FakeDnspodApi& p, const std::string& domain) {
  return Text(p.Post(std::string(kApi) + "/Record.List", kForm, "domain=" + domain, 4096));
}
std::string Ddns(FakeDnspodApi& p, const std::string& domain, const std::string& name,
                 const std::string& value) {
  return Text(p.Post(std::string(kApi) + "/Record.Ddns", kForm,
                     "domain=" + domain + "&sub_domain=" + name + "&value=" + value, 4096));
}
std::string Code(const std::string& reply) {
  const size_t at = reply.find(R"("code":")");
  if (at == std::string::npos) return reply;
  const size_t from = at + 8;
  return reply.substr(from, reply.find('"', from) - from);
}
// The names of the records a listing gives, in order.
std::string Names(const std::string& reply) {
  std::string out;
  for (size_t at = reply.find(R"("name":")"); at != std::string::npos;
       at = reply.find(R"("name":")", at + 1)) {
    const size_t from = at + 8;
    out += (out.empty() ? "" : " ") + reply.substr(from, reply.find('"', from) - from);
  }
  return out;
}

TEST(FakeProviderTest, AnswersFromItsState) {
  FakeDnspodApi p(kEcho, kApi);
  p.SetRecord("a.test", "www", "198.51.100.1");
  p.SetRecord("a.test", "www", "2001:db8::9", "AAAA");
  p.SetRecord("a.test", "mail", "198.51.100.2");
  EXPECT_EQ(Names(List(p, "a.test")), "mail www www");

  // A removed record is no longer listed; its AAAA twin stays; an update
  // makes it again.
  p.RemoveRecord("a.test", "www");
  EXPECT_EQ(Names(List(p, "a.test")), "mail www");
  EXPECT_EQ(p.Value("a.test", "www"), "");
  EXPECT_EQ(p.Value("a.test", "www", "AAAA"), "2001:db8::9");
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.5")), "1");
  EXPECT_EQ(p.Value("a.test", "www"), "192.0.2.5");

  // Refused updates: "-15", or the code given; the record stays; lifted.
  p.RefuseUpdate("a.test", "www");
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.6")), "-15");
  p.RefuseUpdateWith("a.test", "www", "-8");
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.6")), "-8");
  EXPECT_EQ(Code(Ddns(p, "a.test", "mail", "192.0.2.6")), "1");  // only that host
  EXPECT_EQ(p.Value("a.test", "www"), "192.0.2.5");
  p.RefuseUpdate("a.test", "www", false);
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.6")), "1");
  EXPECT_EQ(p.Value("a.test", "www"), "192.0.2.6");

  // A listing answered as given, updates untouched; then listed again.
  p.AnswerList("a.test", "<html>502</html>");
  EXPECT_EQ(List(p, "a.test"), "<html>502</html>");
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.7")), "1");
  EXPECT_EQ(Names(List(p, "b.test")), "");
  EXPECT_EQ(Code(List(p, "b.test")), "1");

  // A broken domain fails in transport before the answer given, for
  // listing and updates; mended, it answers again.
  p.BreakDomain("a.test");
  EXPECT_EQ(List(p, "a.test"), "error: connection refused");
  EXPECT_EQ(Ddns(p, "a.test", "www", "192.0.2.8"), "error: connection refused");
  p.BreakDomain("a.test", false);
  EXPECT_EQ(List(p, "a.test"), "<html>502</html>");
  p.AnswerList("a.test", std::nullopt);
  EXPECT_EQ(Names(List(p, "a.test")), "mail www www");
  EXPECT_EQ(p.Value("a.test", "www"), "192.0.2.7");
}

// A record's state and weight are listed; Record.Modify rewrites them to
// what it is sent (enabled and without a weight when nothing is sent);
// Record.Ddns keeps them.
TEST(FakeProviderTest, RecordStateAndWeight) {
  FakeDnspodApi p(kEcho, kApi);
  p.SetRecord("a.test", "www", "2001:db8::1", "AAAA");
  p.SetRecordState("a.test", "www", false, "20", "AAAA");
  p.SetRecord("a.test", "www", "198.51.100.1");
  p.SetRecordState("a.test", "www", false, "7");
  const std::string listed = List(p, "a.test");
  EXPECT_NE(listed.find(R"("type":"A","line":"默认","value":"198.51.100.1","enabled":"0","weight":7})"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("value":"2001:db8::1","enabled":"0","weight":20})"), std::string::npos)
      << listed;
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.5")), "1");
  EXPECT_FALSE(p.Enabled("a.test", "www"));
  EXPECT_EQ(p.Weight("a.test", "www"), "7");

  auto modify = [&p](const std::string& fields) {
    return Code(Text(p.Post(std::string(kApi) + "/Record.Modify", kForm,
                            "domain=a.test&record_type=AAAA&sub_domain=www&value=2001:db8::2" +
                                fields,
                            4096)));
  };
  EXPECT_EQ(modify("&status=disable&weight=20"), "1");
  EXPECT_FALSE(p.Enabled("a.test", "www", "AAAA"));
  EXPECT_EQ(p.Weight("a.test", "www", "AAAA"), "20");
  EXPECT_EQ(modify(""), "1");
  EXPECT_TRUE(p.Enabled("a.test", "www", "AAAA"));
  EXPECT_EQ(p.Weight("a.test", "www", "AAAA"), "");
  EXPECT_EQ(p.Value("a.test", "www", "AAAA"), "2001:db8::2");
}

// With a clock, each API request arrives at the clock's time and moves it
// on by the latency, whatever its answer; the echo takes no time; the list
// hook runs between the two. TakeRequests forgets the times.
TEST(FakeProviderTest, ApiRequestsTakeTheirLatency) {
  FakeClock clock;
  FakeDnspodApi p(kEcho, kApi, "http://echo6.test/", &clock, seconds(2));
  p.SetEcho("192.0.2.1");
  p.SetRecord("a.test", "www", "198.51.100.1");
  std::vector<long long> hooked;
  p.OnList([&](const std::string&) { hooked.push_back(FakeClock::Sec(clock.Now())); });

  ASSERT_TRUE(p.Get(kEcho, 100));
  EXPECT_EQ(Names(List(p, "a.test")), "www");
  EXPECT_EQ(Code(Ddns(p, "a.test", "www", "192.0.2.1")), "1");
  p.BreakDomain("a.test");
  EXPECT_EQ(List(p, "a.test"), "error: connection refused");
  EXPECT_EQ(FakeClock::Sec(clock.Now()), 6);
  EXPECT_EQ(hooked, (std::vector<long long>{0, 4}));
  std::vector<long long> times;
  for (const auto t : p.ApiTimes()) times.push_back(FakeClock::Sec(t));
  EXPECT_EQ(times, (std::vector<long long>{0, 2, 4}));
  EXPECT_EQ(p.TakeRequests(), (Lines{"echo", "list a.test", "ddns a.test www 192.0.2.1",
                                     "list a.test"}));
  EXPECT_TRUE(p.ApiTimes().empty());

  // Without a clock: no time taken, none noted.
  FakeDnspodApi timeless(kEcho, kApi);
  List(timeless, "a.test");
  EXPECT_TRUE(timeless.ApiTimes().empty());
}

// An exception thrown by the list hook leaves through Post, as the
// transport's would; the request is recorded all the same.
TEST(FakeProviderTest, ListHookMayThrow) {
  FakeDnspodApi p(kEcho, kApi);
  p.OnList([](const std::string& domain) {
    if (domain == "a.test") throw std::bad_alloc();
  });
  EXPECT_THROW(List(p, "a.test"), std::bad_alloc);
  EXPECT_EQ(Code(List(p, "b.test")), "1");
  EXPECT_EQ(p.TakeRequests(), (Lines{"list a.test", "list b.test"}));
}

}  // namespace provider

TEST(FakeClockTest, SleepsMoveTheTimeOnlyForward) {
  struct Case {
    const char* name;
    FakeClock::SleepLog log;
    long long advance;           // before the sleeps
    std::vector<long long> late;  // the i-th sleep wakes this late
    std::vector<long long> deadlines;
    std::vector<long long> want_now;  // after each sleep
  };
  const Case cases[] = {
      {"on time", FakeClock::SleepLog::kKeep, 0, {}, {30, 60}, {30, 60}},
      {"late wake-ups, then on time", FakeClock::SleepLog::kKeep, 0, {7, 0}, {30, 60, 90},
       {37, 60, 90}},
      {"deadlines already passed", FakeClock::SleepLog::kKeep, 100, {}, {30, 100, 130},
       {100, 100, 130}},
      {"late past a later deadline", FakeClock::SleepLog::kKeep, 0, {50}, {30, 60},
       {80, 80}},
      {"dropped log, same time", FakeClock::SleepLog::kDrop, 0, {7}, {30, 60}, {37, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.log);
    std::vector<seconds> late;
    for (long long s : c.late) late.push_back(seconds(s));
    clock.SetLateWakeups(late);
    clock.Advance(seconds(c.advance));
    std::vector<long long> now;
    std::vector<FakeClock::time_point> deadlines;
    for (long long d : c.deadlines) {
      deadlines.push_back(FakeClock::At(d));
      clock.SleepUntil(FakeClock::At(d));
      now.push_back(FakeClock::Sec(clock.Now()));
    }
    EXPECT_EQ(now, c.want_now);
    EXPECT_EQ(clock.sleeps(), c.log == FakeClock::SleepLog::kKeep
                                  ? deadlines
                                  : std::vector<FakeClock::time_point>{});
  }
}

TEST(FakeClockTest, BlockUntilWakesOnTheClocksTime) {
  FakeClock clock;
  bool reached = false;
  std::thread waiter([&] { reached = clock.BlockUntil(FakeClock::At(45), seconds(30)); });
  clock.SleepUntil(FakeClock::At(30));
  clock.Advance(seconds(15));
  waiter.join();
  EXPECT_TRUE(reached);
}

// Signals come at their times, in order of time: one due by the deadline
// moves the clock to its time (never back) and is taken; otherwise the
// clock sleeps to the deadline.
TEST(FakeSignalsTest, SignalsComeAtTheirTimes) {
  FakeClock clock;
  FakeSignals signals(clock);
  signals.RaiseAt(SIGHUP, FakeClock::At(20));
  signals.RaiseAt(SIGUSR1, FakeClock::At(5));
  signals.RaiseAt(SIGUSR2, FakeClock::At(5));
  struct Wait {
    long long deadline;
    std::optional<int> want;
    long long want_now;
  };
  const Wait waits[] = {
      {30, SIGUSR1, 5}, {30, SIGUSR2, 5}, {10, std::nullopt, 10}, {30, SIGHUP, 20},
      {30, std::nullopt, 30},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.deadline);
    EXPECT_EQ(signals.WaitUntil(FakeClock::At(w.deadline)), w.want);
    EXPECT_EQ(FakeClock::Sec(clock.Now()), w.want_now);
  }
  // Raised for a time past: taken at once, the clock staying where it is.
  signals.RaiseAt(SIGTERM, FakeClock::At(1));
  EXPECT_EQ(signals.WaitUntil(FakeClock::At(60)), SIGTERM);
  EXPECT_EQ(FakeClock::Sec(clock.Now()), 30);
  EXPECT_EQ(signals.queued(), 0u);
  // Only the sleeps to a deadline are the clock's.
  std::vector<long long> sleeps;
  for (const auto t : clock.sleeps()) sleeps.push_back(FakeClock::Sec(t));
  EXPECT_EQ(sleeps, (std::vector<long long>{10, 30}));
}

TEST(RecordingSinkTest, NotesWritesThatAreNotOneLine) {
  struct Case {
    std::string write;
    bool whole;
  };
  const Case cases[] = {
      {"a\n", true}, {"\n", true}, {"", false}, {"a", false}, {"a\nb\n", false}, {"\na", false},
  };
  for (const auto locking : {RecordingSink::Locking::kLocked, RecordingSink::Locking::kUnlocked}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("write \"" + c.write + "\"");
      RecordingSink sink(locking);
      sink.Write(c.write);
      EXPECT_EQ(sink.lines(), Lines{c.write});
      EXPECT_EQ(sink.not_whole_lines(), c.whole ? Lines{} : Lines{c.write});
      EXPECT_FALSE(sink.overlapped());
    }
  }
}

TEST(RecordingSinkTest, TakeStartsAfresh) {
  RecordingSink sink;
  sink.Write("a\n");
  sink.Write("b\n");
  EXPECT_EQ(sink.Take(), (Lines{"a\n", "b\n"}));
  EXPECT_EQ(sink.lines(), Lines{});
  sink.Write("c\n");
  std::thread([&] { sink.Write("d\n"); }).join();
  const RecordingSink::Record record = sink.TakeRecord();
  EXPECT_EQ(record.text, "c\nd\n");
  ASSERT_EQ(record.lines.size(), 2u);
  EXPECT_EQ(record.lines[0].text, "c\n");
  EXPECT_EQ(record.lines[0].writer, std::this_thread::get_id());
  EXPECT_EQ(record.lines[1].text, "d\n");
  EXPECT_NE(record.lines[1].writer, std::this_thread::get_id());
  EXPECT_EQ(sink.Take(), Lines{});
}

// The fake answers from its state as the kernel does: the link by name or
// ENODEV, a dump of one family over every link in the order of their
// index, the request's sequence number echoed; and notes each query.
TEST(FakeRtnetlinkTest, AnswersFromItsState) {
  FakeRtnetlink nl;
  nl.SetLink("eth1", 3, false);
  nl.SetLink("eth0", 2);
  nl.SetAddresses("eth1", {{"198.51.100.3"}, {"2001:db8::3"}});
  nl.SetAddresses("eth0",
                  {{.address = "2001:db8::2", .flags = vexal::kAddrTemporary, .preferred = 5},
                   {"192.0.2.2"}});
  nl.SetAddresses("gone", {{"192.0.2.9"}});  // no such link: never listed

  const auto link = nl.Query(vexal::LinkRequest("eth1", 7));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, NetlinkBuilder(7).Link(3, "eth1", 0).bytes());
  const auto missing = nl.Query(vexal::LinkRequest("wan0", 8));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, NetlinkBuilder(8).Error(ENODEV).bytes());

  const auto v4 = nl.Query(vexal::AddressDumpRequest(false, 2, 9));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, NetlinkBuilder(9)
                     .Flags(NLM_F_MULTI)
                     .Address(2, {"192.0.2.2"})
                     .Address(3, {"198.51.100.3"})
                     .Done()
                     .bytes());
  const auto v6 = nl.Query(vexal::AddressDumpRequest(true, 0, 10));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, NetlinkBuilder(10)
                     .Flags(NLM_F_MULTI)
                     .Address(2, {.address = "2001:db8::2", .flags = vexal::kAddrTemporary,
                                  .preferred = 5})
                     .Address(3, {"2001:db8::3"})
                     .Done()
                     .bytes());

  nl.RemoveLink("eth0");
  const auto after = nl.Query(vexal::AddressDumpRequest(false, 0, 11));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after,
            NetlinkBuilder(11).Flags(NLM_F_MULTI).Address(3, {"198.51.100.3"}).Done().bytes());

  nl.FailQueries("refused");
  const auto failed = nl.Query(vexal::LinkRequest("eth1", 12));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "refused");
  const auto other = (nl.FailQueries(std::nullopt), nl.Query(NetlinkBuilder(13).Done().bytes()));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, NetlinkBuilder(13).Error(EOPNOTSUPP).bytes());

  EXPECT_EQ(nl.queries(), 7u);
  EXPECT_EQ(nl.TakeQueries(),
            (Lines{"link eth1", "link wan0", "addresses ipv4 2", "addresses ipv6 0",
                   "addresses ipv4 0", "link eth1", "other 3"}));
  EXPECT_EQ(nl.TakeQueries(), Lines{});
}

// Events come out in the order they were pushed, one batch a call; with a
// timeout and none queued a call returns an empty batch at once, without
// one it waits for the next push. Each call is noted with its timeout.
TEST(FakeRtnetlinkTest, EventsInOrder) {
  using std::chrono::milliseconds;
  FakeRtnetlink nl;
  const auto empty = nl.WaitEvents(milliseconds(60000));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->datagrams.empty());
  EXPECT_FALSE(empty->overflow);

  nl.PushAddressEvent(true, 4);
  nl.PushOverflow();
  nl.PushAddressEvent(false, 5, true);
  nl.PushLinkEvent(7, "wan0", 0, true);
  const auto first = nl.WaitEvents(milliseconds(0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(vexal::ParseAddressEvents(first->datagrams),
            (std::vector<vexal::AddressEvent>{{true, 4}}));
  const auto second = nl.WaitEvents(std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->overflow);
  const auto third = nl.WaitEvents(std::nullopt);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->overflow);
  EXPECT_EQ(vexal::ParseAddressEvents(third->datagrams),
            (std::vector<vexal::AddressEvent>{{.index = 5, .gone = true}}));
  const auto fourth = nl.WaitEvents(std::nullopt);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(vexal::ParseAddressEvents(fourth->datagrams),
            (std::vector<vexal::AddressEvent>{
                {.index = 7, .link = true, .name = "wan0", .gone = true}}));
  nlmsghdr header;
  ASSERT_GE(fourth->datagrams.size(), sizeof header);
  std::memcpy(&header, fourth->datagrams.data(), sizeof header);
  EXPECT_EQ(header.nlmsg_type, RTM_DELLINK);

  // A call without a timeout waits for a push from another thread.
  std::optional<vexal::Result<vexal::Rtnetlink::Events>> woken;
  std::thread watcher([&] { woken = nl.WaitEvents(std::nullopt); });
  ASSERT_TRUE(nl.BlockUntilWaits(6));
  nl.PushAddressEvent(false, 6);
  watcher.join();
  ASSERT_TRUE(woken.has_value() && woken->has_value());
  EXPECT_EQ(vexal::ParseAddressEvents((*woken)->datagrams),
            (std::vector<vexal::AddressEvent>{{false, 6}}));

  nl.FailEvents("subscribe to address events: Permission denied");
  EXPECT_FALSE(nl.WaitEvents(milliseconds(5)).has_value());
  EXPECT_EQ(nl.waits(), (std::vector<std::optional<milliseconds>>{
                            milliseconds(60000), milliseconds(0), std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, milliseconds(5)}));
}

}  // namespace
}  // namespace testing_support
