// What each signal's cycle does to the updater, on the fake provider: the
// forced cycle that lists every host again, the re-read that keeps the
// hosts that stay, the re-read that cannot be used, bursts of signals
// through the schedule, and what the service manager is told.
#include "vexal/service.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/kept_clients.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"
#include "vexal/source.h"

namespace vexal {
namespace {

using Lines = std::vector<std::string>;
using Hosts = std::vector<DomainConfig>;
using testing_support::FakeClock;
using testing_support::FakeDnspodApi;
using testing_support::FakeSignals;
using testing_support::RecordingServiceManager;
using testing_support::RecordingSink;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApiUrl[] = "https://api.test";
constexpr char kToken[] = "13490,6b5976c68aba5b14a0558b77c17c3932";
constexpr char kOtherToken[] = "13491,0123456789abcdef0123456789abcdef";

std::string Updated(const std::string& host) {
  return "公网IP：192.0.2.1，域名记录：" + host + "，刷新成功";
}
std::string Failed(const std::string& host) {
  return "公网IP：192.0.2.1，域名记录：" + host + "，刷新失败";
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  ServiceTest() {
    for (const auto& h : kHosts) provider_.SetRecord(h.Domain, h.Prefix, "198.51.100.7");
    provider_.SetRecord("example.org", "new", "198.51.100.7");
    provider_.SetEcho(std::string("192.0.2.1\n"));
  }

  // The messages written since the last call, without time stamps.
  Lines Messages() {
    Lines out;
    for (const std::string& line : sink_.Take()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  // The requests of `requests` to the API of kind `kind` ("list", ...).
  static size_t Count(const Lines& requests, const std::string& kind) {
    size_t n = 0;
    for (const auto& r : requests) n += r.rfind(kind + " ", 0) == 0;
    return n;
  }

  const Hosts kHosts = {{"example.com", "www"}, {"example.net", "home"}, {"example.com", "*.dev"}};
  FakeClock clock_;
  FakeDnspodApi provider_{kEchoUrl, kApiUrl, kEcho6Url};
  RecordingSink sink_;
  Logger logger_{sink_, [] { return std::chrono::system_clock::time_point{}; }};
  RecordingServiceManager manager_;
  // The tokens of the clients made after the first, for re-reads.
  Lines clients_made_;
  bool first_made_ = false;
  KeptClients kept_{[this](const ProviderConfig& account) {
    if (std::exchange(first_made_, true)) clients_made_.push_back(account.LoginToken);
    return std::make_shared<DNSPod>(account.LoginToken, provider_, kApiUrl, clock_);
  }};
  Updater updater_{kept_.For(ProviderConfig(kToken)), Config{kToken, kHosts},
                   EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_};
  // What the next re-read of the file gives.
  Result<Config> next_ = Fail("not set");
  int reloaded_ = 0;
  Service service_{updater_, manager_, logger_, clock_,
                   {[this] { return next_; },
                    [this](const Config&) { return EchoFamilies(provider_, kEchoUrl, kEcho6Url); },
                    [this](const ProviderConfig& account) { return kept_.For(account); },
                    [this] { ++reloaded_; }}};
};

// SIGUSR1's cycle lists every host again, even those that were brought to
// the address and those waiting out a back-off, and updates where the
// record differs; the ordinary cycle before it had nothing to try.
TEST_F(ServiceTest, ForceListsEveryHostAgain) {
  provider_.RefuseUpdate("example.net", "home");
  service_.Cycle();  // 1: home fails (tried again at 2)
  service_.Cycle();  // 2: home fails again (waits until 4)
  Messages();
  provider_.TakeRequests();
  service_.Cycle();  // 3: nothing to try
  EXPECT_EQ(Messages(), Lines{});
  EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"});

  provider_.SetRecord("example.com", "*.dev", "203.0.113.9");  // changed by hand
  service_.Force();
  EXPECT_EQ(Messages(), (Lines{Updated("www.example.com"), Failed("home.example.net"),
                               Updated("*.dev.example.com")}));
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.com", "list example.net",
                   "ddns example.net home 192.0.2.1", "ddns example.com *.dev 192.0.2.1"}));
  EXPECT_EQ(provider_.Value("example.com", "*.dev"), "192.0.2.1");
  // The forced failure starts a back-off of its own.
  EXPECT_EQ(updater_.Hosts()[1].failures, 1);
}

// A hold begun by DNSPod's refusal holds a forced cycle too: nothing goes
// to DNSPod until it ends, and the status line says how long is left.
TEST_F(ServiceTest, ForceNeverBypassesTheHold) {
  provider_.RefuseToken();
  service_.Cycle();
  EXPECT_EQ(Messages(), (Lines{Failed("www.example.com"),
                               "DNSPod拒绝请求（代码：-1），暂停请求5分钟",
                               Failed("home.example.net"), Failed("*.dev.example.com")}));
  provider_.TakeRequests();
  provider_.RefuseToken(false);
  clock_.Advance(std::chrono::seconds(61));
  manager_.Take();
  for (int i = 0; i < 3; ++i) service_.Force();
  EXPECT_EQ(provider_.TakeRequests(), (Lines{"echo", "echo", "echo"}));
  EXPECT_EQ(Messages(), Lines{});
  EXPECT_EQ(manager_.Take().back(),
            "STATUS=公网IPv4：192.0.2.1；域名记录：0个最新，3个失败；DNSPod暂停请求，还剩4分钟");

  // Once it is over, the forced cycle lists and updates every host.
  clock_.Advance(std::chrono::seconds(240));
  service_.Force();
  EXPECT_EQ(Count(provider_.TakeRequests(), "list"), 2u);  // one per zone
  EXPECT_EQ(manager_.Take().back(), "STATUS=公网IPv4：192.0.2.1；域名记录：3个最新，0个失败");
}

// A host that a running pass is working on is left to it: the forced cycle
// lists only the hosts no pass holds, and the pass's outcome stands.
TEST_F(ServiceTest, ForceLeavesBusyHostsToTheirPass) {
  std::latch listing(1), release(1);
  provider_.OnList([&](const std::string& domain) {
    if (domain != "example.net") return;
    listing.count_down();
    release.wait();
  });
  std::thread first([&] { service_.Cycle(); });
  listing.wait();  // www done; home being listed; *.dev taken, not begun
  EXPECT_EQ(updater_.Forget(), 1u);
  provider_.TakeRequests();
  service_.Cycle();
  EXPECT_EQ(provider_.TakeRequests(), (Lines{"echo", "list example.com"}));
  release.count_down();
  first.join();
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));
}

// A re-read keeps what the updater knows of the hosts that stay, wherever
// they now are in the file: the host that waits out its back-off goes on
// waiting, the host brought to the address is left alone, the new host is
// updated at once, and the host that is gone is no longer touched.
TEST_F(ServiceTest, ReloadKeepsTheStateOfHostsThatStay) {
  provider_.RefuseUpdate("example.net", "home");
  service_.Cycle();
  service_.Cycle();  // home waits until cycle 4
  Messages();
  provider_.TakeRequests();
  manager_.Take();

  next_ = Config{kToken, {{"example.net", "home"}, {"example.org", "new"}, {"example.com", "www"}}};
  service_.Reload();
  EXPECT_EQ(Messages(), Lines{Updated("new.example.org")});
  EXPECT_EQ(provider_.TakeRequests(),
            (Lines{"echo", "list example.org", "ddns example.org new 192.0.2.1"}));
  const std::vector<HostState> hosts = updater_.Hosts();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].failures, 2);
  EXPECT_EQ(hosts[0].due, 4u);
  EXPECT_EQ(hosts[1].published, "192.0.2.1");
  EXPECT_EQ(hosts[2].published, "192.0.2.1");
  const Lines states = manager_.Take();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << states[0];
  EXPECT_EQ(states[1], "READY=1");
  EXPECT_EQ(states[2], "STATUS=公网IPv4：192.0.2.1；域名记录：2个最新，1个失败");
  EXPECT_EQ(reloaded_, 1);
  EXPECT_EQ(clients_made_, Lines{});  // the same token: the same client

  // The cycles go on counting: home is tried at the fourth.
  service_.Cycle();  // 4
  EXPECT_EQ(Messages(), Lines{Failed("home.example.net")});
  // *.dev is gone: a change of address touches the three others only.
  provider_.SetEcho(std::string("192.0.2.2"));
  provider_.RefuseUpdate("example.net", "home", false);
  service_.Cycle();
  EXPECT_EQ(Count(provider_.TakeRequests(), "ddns"), 4u);
  EXPECT_EQ(provider_.Value("example.com", "*.dev"), "192.0.2.1");
}

// A file that cannot be used leaves everything as it was, with one line
// and no request.
TEST_F(ServiceTest, UnusableReloadKeepsTheOldConfiguration) {
  struct Case {
    const char* name;
    Result<Config> read;
  };
  const Case cases[] = {
      {"a source that is not one", Fail("配置项ipv4的值无效：ftp://x")},
      {"missing or unreadable: empty", Config{}},
      {"no host", Config{kToken, {}}},
      {"no token", Config{"", {{"example.org", "new"}}}},
  };
  service_.Cycle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Messages();
    provider_.TakeRequests();
    manager_.Take();
    next_ = c.read;
    service_.Reload();
    EXPECT_EQ(Messages(), Lines{"重新读取配置文件失败，继续使用原来的配置"});
    EXPECT_EQ(provider_.TakeRequests(), Lines{});
    const Lines states = manager_.Take();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].rfind("RELOADING=1\n", 0), 0u);
    EXPECT_EQ(states[1], "READY=1");
    EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));
    service_.Force();
    EXPECT_EQ(Count(provider_.TakeRequests(), "list"), 2u) << "the old hosts' two zones";
  }
  EXPECT_EQ(reloaded_, 0);
}

// Another token needs another client: the passes after the re-read use a
// client made for it, which no hold of the old one holds back; the same
// token keeps the client, and its hold.
TEST_F(ServiceTest, ReloadWithAnotherTokenMakesANewClient) {
  provider_.RefuseToken();
  service_.Cycle();
  provider_.RefuseToken(false);
  Messages();
  provider_.TakeRequests();

  next_ = Config{kToken, kHosts};
  service_.Reload();
  EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"}) << "the hold of the same token";
  EXPECT_EQ(clients_made_, Lines{});

  next_ = Config{kOtherToken, kHosts};
  service_.Reload();
  EXPECT_EQ(clients_made_, Lines{kOtherToken});
  EXPECT_EQ(Count(provider_.TakeRequests(), "list"), 2u);  // one per zone
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));
}

// Each re-read that takes effect sends the events of the passes after it
// where its configuration says (here: a target while the host "new" is
// configured, none without it); one that cannot be used changes nothing.
TEST_F(ServiceTest, ReloadSendsTheEventsWhereTheNewConfigurationSays) {
  testing_support::RecordingNotificationSink targets;
  Service service{updater_, manager_, logger_, clock_,
                  {[this] { return next_; },
                   [this](const Config&) { return EchoFamilies(provider_, kEchoUrl, kEcho6Url); },
                   [this](const ProviderConfig& account) { return kept_.For(account); },
                   {},
                   [&targets](const Config& config) -> NotificationSink* {
                     return config.DomainList.back().Prefix == "new" ? &targets : nullptr;
                   }}};
  const auto hosts_told = [&targets] {
    Lines hosts;
    for (const Notification& n : targets.Take()) hosts.push_back(n.host);
    return hosts;
  };
  service.Cycle();  // no target yet
  Hosts with_new = kHosts;
  with_new.push_back({"example.org", "new"});
  next_ = Config{kToken, with_new};
  service.Reload();
  EXPECT_EQ(hosts_told(), Lines{"new.example.org"});

  next_ = Config{};  // cannot be used: the target stays
  service.Reload();
  provider_.SetEcho(std::string("192.0.2.2"));
  service.Cycle();
  EXPECT_EQ(hosts_told(),
            Lines{"www.example.com, home.example.net, *.dev.example.com, new.example.org"});

  next_ = Config{kToken, kHosts};
  service.Reload();
  provider_.SetEcho(std::string("192.0.2.3"));
  service.Cycle();
  EXPECT_EQ(hosts_told(), Lines{});
  EXPECT_EQ(Count(provider_.TakeRequests(), "ddns"), 3u + 4u + 3u + 1u);
}

// A re-read while a pass is under way: the pass ends on the configuration
// it began with (its host that is gone included); a host it holds and that
// stays is not taken by the re-read's cycle, and gets the pass's outcome.
TEST_F(ServiceTest, ReloadDuringAPassLeavesItOnItsConfiguration) {
  std::latch listing(1), release(1);
  provider_.OnList([&](const std::string& domain) {
    if (domain != "example.net") return;
    listing.count_down();
    release.wait();
  });
  std::thread first([&] { service_.Cycle(); });
  listing.wait();  // www done; home being listed; *.dev taken, not begun
  next_ = Config{kToken, {{"example.com", "*.dev"}, {"example.org", "new"}}};
  service_.Reload();  // without home
  EXPECT_EQ(Messages(), (Lines{Updated("www.example.com"), Updated("new.example.org")}));
  release.count_down();
  first.join();
  EXPECT_EQ(Messages(), (Lines{Updated("home.example.net"), Updated("*.dev.example.com")}));
  EXPECT_EQ(updater_.Published(), (Lines{"192.0.2.1", "192.0.2.1"}));
  EXPECT_EQ(provider_.Value("example.net", "home"), "192.0.2.1");
  provider_.TakeRequests();
  service_.Cycle();
  EXPECT_EQ(provider_.TakeRequests(), Lines{"echo"});
}

// Through the schedule: a burst of a thousand SIGUSR1 and a thousand
// SIGUSR2 while the first cycle runs makes two forced cycles and two
// checks, so each zone is listed three times in all, not a thousand.
TEST_F(ServiceTest, BurstOfSignalsListsEachHostAFewTimes) {
  std::vector<Task> held;
  Schedule schedule(
      clock_,
      [&](Task task) {
        held.push_back(std::move(task));
        return true;
      },
      [this] { service_.Cycle(); });
  FakeSignals signals(clock_);
  schedule.Listen(signals, [this] { service_.Force(); }, [this] { service_.Reload(); });
  schedule.Start();
  for (int i = 0; i < 1000; ++i) {
    signals.RaiseAt(SIGUSR1, FakeClock::At(1));
    signals.RaiseAt(SIGUSR2, FakeClock::At(1));
  }
  for (int i = 0; i < 2000; ++i) schedule.Step();
  // Each held cycle, in order; those that start as others end come after.
  for (size_t i = 0; i < held.size(); ++i) std::exchange(held[i], nullptr)();
  EXPECT_EQ(held.size(), 5u);  // the first, two forced, two checks
  const Lines requests = provider_.TakeRequests();
  EXPECT_EQ(Count(requests, "list"), 3 * 2u);  // the hosts' two zones
  EXPECT_EQ(Count(requests, "ddns"), kHosts.size());
  EXPECT_EQ(requests.size() - Count(requests, "list") - Count(requests, "ddns"), 5u)
      << "one lookup per cycle";
  EXPECT_EQ(schedule.Running(), 0);
}

}  // namespace
}  // namespace vexal
