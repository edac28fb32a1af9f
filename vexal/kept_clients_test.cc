// The clients kept per account, and what they and the process's one ledger
// of refusals make of re-reads that change the credentials: which client a
// configuration gets, which are kept, and how many refused logins a run of
// re-reads (SIGHUP) and forced cycles (SIGUSR1) costs, on the fake clock.
#include "vexal/kept_clients.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/service.h"
#include "vexal/source.h"

namespace vexal {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::FakeDnspodApi;
using testing_support::RecordingServiceManager;
using testing_support::RecordingSink;

constexpr char kEchoUrl[] = "http://echo.test/";
constexpr char kEcho6Url[] = "http://echo6.test/";
constexpr char kApiUrl[] = "https://api.test";
constexpr char kToken[] = "13490,6b5976c68aba5b14a0558b77c17c3932";
constexpr char kWrongToken[] = "13490,0000000000000000000000000000dead";

const std::vector<DomainConfig> kHosts = {{"example.com", "www"}};

Config Account(std::string token) { return Config{std::move(token), kHosts}; }

// A maker of clients over `provider`, sharing `refusals`, that counts what
// it makes.
class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  Fixture() {
    provider_.SetRecord("example.com", "www", "198.51.100.7");
    provider_.SetEcho(std::string("192.0.2.1\n"));
    provider_.RefuseLoginToken(kWrongToken);
  }

  // Puts `client` on hold: a listing that its token's refusal answers.
  void Refuse(Provider& client, const std::string& token) {
    provider_.RefuseLoginToken(token);
    ASSERT_FALSE(client.List("example.com", "www", RecordType::kA).has_value());
    ASSERT_TRUE(client.OnHold());
  }

  // The messages written since the last call, without time stamps.
  Lines Messages() {
    Lines out;
    for (const std::string& line : sink_.Take()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  FakeClock clock_;
  FakeDnspodApi provider_{kEchoUrl, kApiUrl, kEcho6Url, &clock_};
  const std::shared_ptr<RefusalLedger> refusals_ = std::make_shared<RefusalLedger>();
  int made_ = 0;
  KeptClients kept_{[this](const ProviderConfig& account) {
    ++made_;
    return std::make_shared<DNSPod>(account.LoginToken, provider_, kApiUrl, clock_, refusals_);
  }};
  RecordingSink sink_;
  Logger logger_{sink_, [] { return std::chrono::system_clock::time_point{}; }};
};

// One client per account: the same credentials and endpoint give the kept
// client back, any difference (a token, a secret key, the endpoint) another.
TEST_F(Fixture, OneClientPerAccount) {
  const ProviderConfig api3("", "AKIDx", "k3y");
  const ProviderConfig other_key("", "AKIDx", "k3z");
  const ProviderConfig intl("", "AKIDx", "k3y", true);
  const ProviderConfig both(kToken, "AKIDx", "k3y");

  const std::shared_ptr<Provider> a = kept_.For(ProviderConfig(kToken));
  EXPECT_EQ(kept_.For(ProviderConfig(kToken)), a);
  EXPECT_EQ(made_, 1);
  std::vector<std::shared_ptr<Provider>> seen = {a};
  for (const ProviderConfig& c : {ProviderConfig(kWrongToken), api3, other_key, intl, both}) {
    const std::shared_ptr<Provider> client = kept_.For(c);
    for (const auto& before : seen) EXPECT_NE(client, before);
    seen.push_back(client);
    EXPECT_EQ(kept_.For(c), client) << "the same account again";
  }
  EXPECT_EQ(made_, 6);
  // Fields that only run together differ: "1,2" + "3" is not "1," + "23".
  const ProviderConfig split("1,2", "3", "x");
  const ProviderConfig joined("1,", "23", "x");
  EXPECT_NE(kept_.For(split), kept_.For(joined));
}

// Kept: the client in use, the one in use before it, and those on hold, at
// most kKeptClients; a client neither in use nor on hold is made anew when
// its account comes back.
TEST_F(Fixture, KeepsTheClientsInUseAndOnHold) {
  // Clients of ledgers of their own: each on hold by its own refusal alone.
  KeptClients kept{[this](const ProviderConfig& account) {
    ++made_;
    return std::make_shared<DNSPod>(account.LoginToken, provider_, kApiUrl, clock_);
  }};
  const std::string tokens[] = {"1,a", "2,b", "3,c", "4,d", "5,e", "6,f"};
  const std::shared_ptr<Provider> first = kept.For(ProviderConfig(tokens[0]));
  Refuse(*first, tokens[0]);
  const std::shared_ptr<Provider> second = kept.For(ProviderConfig(tokens[1]));  // not on hold
  kept.For(ProviderConfig(tokens[2]));
  EXPECT_EQ(kept.size(), 3u);  // in use, in use before, on hold
  kept.For(ProviderConfig(tokens[3]));
  EXPECT_EQ(kept.size(), 3u) << "the second, neither in use nor on hold, is gone";
  EXPECT_EQ(made_, 4);
  EXPECT_EQ(kept.For(ProviderConfig(tokens[0])), first) << "on hold: kept";
  EXPECT_NE(kept.For(ProviderConfig(tokens[1])), second) << "made anew";
  EXPECT_EQ(made_, 5);
  // The client in use asked for again (a re-read of the same account)
  // changes nothing: the one in use before it stays kept.
  const std::shared_ptr<Provider> before = kept.For(ProviderConfig(tokens[4]));
  const std::shared_ptr<Provider> in_use = kept.For(ProviderConfig(tokens[5]));
  EXPECT_EQ(kept.For(ProviderConfig(tokens[5])), in_use);
  EXPECT_EQ(kept.For(ProviderConfig(tokens[4])), before) << "in use before: kept";
  EXPECT_EQ(made_, 7);

  // Each of the others put on hold too: kKeptClients at most, the one given
  // longest ago dropped first.
  for (const std::string& token : tokens) {
    Refuse(*kept.For(ProviderConfig(token)), token);
  }
  EXPECT_EQ(kept.size(), kKeptClients);
  const int made = made_;
  for (size_t i = std::size(tokens) - kKeptClients; i < std::size(tokens); ++i) {
    EXPECT_TRUE(kept.For(ProviderConfig(tokens[i]))->OnHold()) << tokens[i];
  }
  EXPECT_EQ(made_, made);
  EXPECT_FALSE(kept.For(ProviderConfig(tokens[0]))->OnHold()) << "dropped, made anew";
  EXPECT_EQ(made_, made + 1);
}

// The process as main wires it: the service re-reading its file (SIGHUP)
// and forcing cycles (SIGUSR1), with the clients kept and one ledger.
class RereadTest : public Fixture {
 protected:
  RereadTest() {
    service_.Cycle();
    EXPECT_EQ(Messages(), (Lines{"公网IP：192.0.2.1，域名记录：www.example.com，刷新成功"}));
  }

  // A re-read of a file with `token`, then SIGUSR1's cycle.
  void RereadAndForce(const std::string& token) {
    next_ = Account(token);
    service_.Reload();
    service_.Force();
  }

  static size_t Count(const Lines& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  RecordingServiceManager manager_;
  Updater updater_{kept_.For(ProviderConfig(kToken)), Account(kToken),
                   EchoFamilies(provider_, kEchoUrl, kEcho6Url), logger_};
  Result<Config> next_ = Fail("not set");
  Service service_{updater_, manager_, logger_, clock_,
                   {[this] { return next_; },
                    [this](const Config&) { return EchoFamilies(provider_, kEchoUrl, kEcho6Url); },
                    [this](const ProviderConfig& account) { return kept_.For(account); },
                    {}}};
};

constexpr char kUpdated[] = "公网IP：192.0.2.1，域名记录：www.example.com，刷新成功";
constexpr char kFailed[] = "公网IP：192.0.2.1，域名记录：www.example.com，刷新失败";

// 100 re-reads, each followed by SIGUSR1, alternating the right and a wrong
// token within 10 s: one refused login, whose pause stays with the wrong
// token; the right one updates the host each time. When the wrong token
// comes back after its pause, its next pause is twice as long.
TEST_F(RereadTest, AlternatingTokensMakeOneRefusedLogin) {
  for (int i = 0; i < 100; ++i) {
    RereadAndForce(i % 2 == 0 ? kWrongToken : kToken);
    clock_.Advance(milliseconds(100));
  }
  EXPECT_EQ(provider_.LoginRefusals().size(), 1u);
  const Lines lines = Messages();
  EXPECT_EQ(Count(lines, kFailed), 1u);
  EXPECT_EQ(Count(lines, "DNSPod拒绝请求（代码：-1），暂停请求5分钟"), 1u);
  EXPECT_EQ(Count(lines, kUpdated), 100u) << "each re-read and forced cycle of the right token";
  EXPECT_EQ(made_, 2);

  clock_.Advance(minutes(5));
  RereadAndForce(kWrongToken);
  EXPECT_EQ(provider_.LoginRefusals().size(), 2u);
  EXPECT_EQ(Count(Messages(), "DNSPod拒绝请求（代码：-1），暂停请求10分钟"), 1u);
}

// A new wrong token at every other re-read, one every 12 s for 10 minutes:
// never more than two refused logins in any 5 minutes, however many
// clients; the budget frees as the refusals grow old.
TEST_F(RereadTest, NewWrongTokensMakeAtMostTwoInAnyFiveMinutes) {
  for (int i = 0; i < 100; ++i) {
    std::string token = kToken;
    if (i % 2 == 0) {
      token = "13490,wrong" + std::to_string(i);
      provider_.RefuseLoginToken(token);
    }
    RereadAndForce(token);
    clock_.Advance(seconds(6));
  }
  const std::vector<Clock::time_point> refused = provider_.LoginRefusals();
  for (size_t i = 0; i < refused.size(); ++i) {
    size_t within = 0;
    for (size_t j = i; j < refused.size() && refused[j] - refused[i] < minutes(5); ++j) ++within;
    EXPECT_LE(within, 2u) << "from refusal " << i << " at " << FakeClock::Sec(refused[i]) << " s";
  }
  EXPECT_GE(refused.size(), 4u) << "two in each of the two windows";
  EXPECT_LE(refused.size(), 6u);
}

}  // namespace
}  // namespace vexal
