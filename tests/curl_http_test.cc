// The libcurl transport against the local stand-in over real TLS.
#include "vexal/curl_http.h"
#include "vexal/http_date.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/standin.h"
#include "testing/test_pki.h"
#include "vexal/provider/legacy.h"

namespace vexal {
namespace {

using testing_support::Fault;
using testing_support::Json;
using testing_support::Standin;
using testing_support::TestPki;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kAgent[] = "vexal/9.8.7 (tester@example.org)";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kToken[] = "4242,feedc0ffee";

// One CA and one server certificate for 127.0.0.1 and localhost, made once.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }
  TestPki& ca() { return **ca_; }
  const testing_support::ServerCert& server() { return *server_; }

 private:
  Pki()
      : ca_(TestPki::Create("vexal test CA")),
        server_(ca_ ? (*ca_)->IssueServer("server", {"localhost"}, {"127.0.0.1"})
                    : Result<testing_support::ServerCert>(Fail("no CA"))) {
    if (!ca_) ADD_FAILURE() << ca_.error().text;
    if (!server_) ADD_FAILURE() << server_.error().text;
  }
  Result<std::unique_ptr<TestPki>> ca_;
  Result<testing_support::ServerCert> server_;
};

testing_support::Options StandinOptions(const testing_support::ServerCert& cert) {
  testing_support::Options options;
  options.cert_file = cert.cert_file;
  options.key_file = cert.key_file;
  options.token = kToken;
  return options;
}

class CurlHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Standin>(StandinOptions(Pki::Get().server()));
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().text;
    server_->SetZone("example.com",
                     {testing_support::MakeRecord("1001", "www", "A", "192.0.2.1")});
  }

  std::unique_ptr<HttpClient> Client(milliseconds timeout = milliseconds(10'000)) {
    return NewCurlHttpClient(CurlOptions{timeout, kAgent, Pki::Get().ca().ca_file()});
  }

  std::string Url(const std::string& path) const { return server_->BaseUrl() + path; }

  static std::string ListForm(const std::string& domain) {
    return "domain=" + domain + "&format=json&login_token=4242%2Cfeedc0ffee";
  }

  // Header names as they reached the server, lower-cased.
  static std::set<std::string> HeaderNames(const testing_support::RecordedRequest& req) {
    std::set<std::string> names;
    for (auto [name, value] : req.headers) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      names.insert(name);
    }
    return names;
  }

  std::unique_ptr<Standin> server_;
};

TEST_F(CurlHttpTest, PostSendsExactlyTheBodyAndOurHeaders) {
  // Every byte value, and over 1 MiB, where libcurl would otherwise ask for
  // "Expect: 100-continue".
  std::string body;
  for (int round = 0; round < 4100; ++round) {
    for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  }
  auto client = Client();
  auto reply = client->Post(Url("/Record.List"), kFormType, body, kApiReplyLimit);
  ASSERT_TRUE(reply) << reply.error().text;

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u) << reply->substr(0, 300);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/Record.List");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.Header("Content-Type"), kFormType);
  EXPECT_EQ(req.Header("User-Agent"), kAgent);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
  // Nothing else of ours: no Expect, no chunking, one line per header.
  EXPECT_EQ(HeaderNames(req),
            (std::set<std::string>{"accept", "content-length", "content-type",
                                   "host", "user-agent"}));
  EXPECT_EQ(req.headers.size(), 5u);
}

TEST_F(CurlHttpTest, PostFormReturnsTheWholeReply) {
  auto client = Client();
  auto reply = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
  ASSERT_TRUE(reply) << reply.error().text;
  Json json = Json::parse(*reply);
  EXPECT_EQ(json["status"]["code"], "1") << *reply;
  ASSERT_EQ(json["records"].size(), 1u) << *reply;
  EXPECT_EQ(json["records"][0]["value"], "192.0.2.1");
}

TEST_F(CurlHttpTest, GetSendsNoBodyAndReturnsTheBodyByteForByte) {
  const std::string echo = std::string("198.51.100.4\r\n\0\xff", 16);
  server_->SetEchoText(echo);
  auto client = Client();
  auto reply = client->Get(Url("/"), kEchoReplyLimit);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, echo);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].Header("User-Agent"), kAgent);
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"accept", "host", "user-agent"}));
}

TEST_F(CurlHttpTest, BodyIsReturnedWhateverTheStatus) {
  std::string big(1 << 20, 'x');  // more than any one read
  big.front() = '{';
  struct Case {
    const char* name;
    std::string path;
    Fault fault;
    std::string expect_in_body;
    size_t expect_size;
  };
  Fault html;
  html.kind = Fault::Kind::kHtml;
  html.status = 502;
  Fault html500 = html;
  html500.status = 500;
  Fault large;
  large.kind = Fault::Kind::kBody;
  large.status = 503;
  large.body = big;
  const Case cases[] = {
      {"404 of an unknown path", "/nowhere", {}, "404 Not Found", 0},
      {"502 HTML page", "/Record.List", html, "<h1>502</h1>", 0},
      {"500 HTML page", "/Record.List", html500, "<h1>500</h1>", 0},
      {"503 with 1 MiB body", "/Record.List", large, "{xxx", big.size()},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path != "/nowhere") server_->InjectFault(c.path, c.fault);
    auto reply = client->Post(Url(c.path), kFormType, ListForm("example.com"), kApiReplyLimit);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_NE(reply->find(c.expect_in_body), std::string::npos) << reply->substr(0, 200);
    if (c.expect_size != 0) {
      EXPECT_EQ(reply->size(), c.expect_size);
    }
  }
}

// GetReply and PostWithHeaders say the final reply's status, and take its
// body like any other.
TEST_F(CurlHttpTest, StatusOfTheReplyIsReported) {
  Fault html;
  html.kind = Fault::Kind::kHtml;
  html.status = 502;
  auto client = Client();
  const HttpHeader form{"Content-Type", kFormType};
  auto ok = client->PostWithHeaders(Url("/Record.List"), std::span(&form, 1),
                                    ListForm("example.com"), kApiReplyLimit);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  server_->SetEchoText("198.51.100.4");
  auto echo = client->GetReply(Url("/"), kEchoReplyLimit);
  ASSERT_TRUE(echo) << echo.error().text;
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "198.51.100.4");
  auto missing = client->GetReply(Url("/nowhere"), kEchoReplyLimit);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  server_->InjectFault("/Record.List", html);
  auto failed = client->PostWithHeaders(Url("/Record.List"), std::span(&form, 1),
                                        ListForm("example.com"), kApiReplyLimit);
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_EQ(failed->status, 502);
  EXPECT_NE(failed->body.find("<h1>502</h1>"), std::string::npos) << failed->body;
}

// A body is taken up to the call's limit, whether its length is declared
// or it comes in chunks; one byte more fails the exchange with the size
// error, and nothing of the body comes back.
TEST_F(CurlHttpTest, ReplyUpToTheLimitIsTakenOneByteMoreFails) {
  struct Case {
    const char* name;
    std::string path;
    size_t limit;
    bool chunked;
  };
  const Case cases[] = {
      {"echo, declared length", "/", kEchoReplyLimit, false},
      {"echo, chunked", "/", kEchoReplyLimit, true},
      {"API, declared length", "/Record.List", kApiReplyLimit, false},
      {"API, chunked", "/Record.List", kApiReplyLimit, true},
      {"a small limit of the caller's own", "/", 1000, false},
  };
  const std::string pattern = "0123456789abcdef\n";
  auto client = Client();
  for (const Case& c : cases) {
    for (const size_t size : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      Fault fault;
      fault.kind = Fault::Kind::kStream;
      fault.size = static_cast<long long>(size);
      fault.chunked = c.chunked;
      fault.body = pattern;
      server_->InjectFault(c.path, fault);
      auto reply = c.path == "/" ? client->Get(Url(c.path), c.limit)
                                 : client->Post(Url(c.path), kFormType,
                                                ListForm("example.com"), c.limit);
      if (size <= c.limit) {
        ASSERT_TRUE(reply) << reply.error().text;
        ASSERT_EQ(reply->size(), size);
        std::string want;
        while (want.size() < size) want += pattern;
        want.resize(size);
        EXPECT_TRUE(*reply == want) << "the body differs from what was sent";
      } else {
        ASSERT_FALSE(reply) << "took " << reply->size() << " bytes";
        EXPECT_EQ(reply.error().text,
                  "reply larger than " + std::to_string(c.limit) + " bytes");
      }
    }
  }
}

// A body without end fails once the limit is passed, long before the time
// limit of the exchange (10 s); so does a declared length of 96 MiB. A
// declared length over the limit fails before the body: even when the body
// is held back past the time limit.
TEST_F(CurlHttpTest, EndlessOrHugeReplyFailsAtTheLimit) {
  struct Case {
    const char* name;
    std::string path;
    size_t limit;
    long long size;     // 0: without end
    milliseconds hold;  // the body held back after the headers
  };
  const Case cases[] = {
      {"echo without end", "/", kEchoReplyLimit, 0, milliseconds(0)},
      {"echo declaring 96 MiB", "/", kEchoReplyLimit, 96LL << 20, milliseconds(0)},
      {"echo declaring 96 MiB, the body held back", "/", kEchoReplyLimit,
       96LL << 20, milliseconds(30'000)},
      {"API without end", "/Record.List", kApiReplyLimit, 0, milliseconds(0)},
      {"API declaring 200 MB", "/Record.List", kApiReplyLimit, 200'000'000,
       milliseconds(0)},
      {"API declaring 200 MB, the body held back", "/Record.List", kApiReplyLimit,
       200'000'000, milliseconds(30'000)},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault;
    fault.kind = Fault::Kind::kStream;
    fault.size = c.size;
    fault.delay = c.hold;
    server_->InjectFault(c.path, fault);
    const auto start = steady_clock::now();
    auto reply = c.path == "/" ? client->Get(Url(c.path), c.limit)
                               : client->Post(Url(c.path), kFormType,
                                              ListForm("example.com"), c.limit);
    const auto elapsed = steady_clock::now() - start;
    ASSERT_FALSE(reply) << "took " << reply->size() << " bytes";
    EXPECT_EQ(reply.error().text,
              "reply larger than " + std::to_string(c.limit) + " bytes");
    EXPECT_LT(elapsed, milliseconds(5'000));
  }
  // The client goes on as before.
  auto echo = client->Get(Url("/"), kEchoReplyLimit);
  ASSERT_TRUE(echo) << echo.error().text;
  EXPECT_EQ(*echo, "203.0.113.7");
}

TEST_F(CurlHttpTest, CertificateOfAnotherCaIsRefused) {
  auto other = TestPki::Create("some other CA");
  ASSERT_TRUE(other) << other.error().text;
  struct Case {
    const char* name;
    std::string ca_file;  // "" = libcurl's default trust store
  };
  const Case cases[] = {{"another CA", (*other)->ca_file()},
                        {"default trust store", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewCurlHttpClient(CurlOptions{milliseconds(10'000), kAgent, c.ca_file});
    auto reply = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text.find("certificate"), std::string::npos)
        << reply.error().text;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// A CA file of the caller's own is read at a handle's first connection and
// kept: a later new connection of that client verifies against what was
// read, whatever has become of the file. A fresh client reads the file as
// it is now, which shows each change to matter. (Were the file read for
// every connection, as libcurl does when a CA directory is set beside it,
// the second connection would fail like the fresh client.)
TEST_F(CurlHttpTest, CaFileIsReadOnceAndKept) {
  namespace fs = std::filesystem;
  auto other = TestPki::Create("some other CA");
  ASSERT_TRUE(other) << other.error().text;
  struct Case {
    const char* name;
    std::string replacement;  // the file's new content; none: removed
    bool removed;
  };
  std::ifstream other_in((*other)->ca_file());
  const std::string other_pem((std::istreambuf_iterator<char>(other_in)),
                              std::istreambuf_iterator<char>());
  ASSERT_NE(other_pem, "");
  const Case cases[] = {
      {"file removed", "", true},
      {"file emptied", "", false},
      {"file holding another CA", other_pem, false},
  };
  char tmpl[] = "/tmp/vexal-cafile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string ca_file = (dir / "ca.pem").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(Pki::Get().ca().ca_file(), ca_file, fs::copy_options::overwrite_existing);
    auto client = NewCurlHttpClient(CurlOptions{milliseconds(10'000), kAgent, ca_file});
    auto first = client->Get(Url("/"), kEchoReplyLimit);
    ASSERT_TRUE(first) << first.error().text;

    if (c.removed) {
      fs::remove(ca_file);
    } else {
      std::ofstream(ca_file, std::ios::trunc) << c.replacement;
    }
    // Another server: another port, so a new connection and a full
    // handshake, on the handle that made the first one.
    Standin later(StandinOptions(Pki::Get().server()));
    auto started = later.Start();
    ASSERT_TRUE(started) << started.error().text;
    auto second = client->Get(later.BaseUrl() + "/", kEchoReplyLimit);
    EXPECT_TRUE(second) << second.error().text;
    EXPECT_EQ(later.Handshakes(), 1);

    auto fresh = NewCurlHttpClient(CurlOptions{milliseconds(10'000), kAgent, ca_file});
    auto refused = fresh->Get(later.BaseUrl() + "/", kEchoReplyLimit);
    EXPECT_FALSE(refused) << "a fresh client trusted the changed file";
  }
  fs::remove_all(dir);
}

TEST_F(CurlHttpTest, CertificateForAnotherHostIsRefused) {
  auto cert = Pki::Get().ca().IssueServer("other-host", {"other.test"}, {});
  ASSERT_TRUE(cert) << cert.error().text;
  Standin other(StandinOptions(*cert));
  auto started = other.Start();
  ASSERT_TRUE(started) << started.error().text;

  auto client = Client();
  auto reply = client->Get(other.BaseUrl() + "/", kEchoReplyLimit);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("127.0.0.1"), std::string::npos) << reply.error().text;
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CurlHttpTest, StallsFailAtTheTimeLimitWithoutLeakingTheBody) {
  struct Case {
    const char* name;
    Fault::Kind kind;
    const char* detail;  // in the error text
  };
  const Case cases[] = {
      {"body stalls after the headers", Fault::Kind::kStallBody, "bytes received"},
      {"headers held back", Fault::Kind::kDelay, "with 0 bytes received"},
  };
  auto client = Client(milliseconds(1'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault;
    fault.kind = c.kind;
    fault.delay = milliseconds(c.kind == Fault::Kind::kDelay ? 5'000 : 0);
    server_->InjectFault("/Record.List", fault);
    auto start = steady_clock::now();
    auto reply = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
    auto elapsed = steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_GE(elapsed, milliseconds(950));
    EXPECT_LT(elapsed, milliseconds(3'000));
    const std::string& text = reply.error().text;
    EXPECT_EQ(text.rfind("Timeout was reached: ", 0), 0u) << text;
    EXPECT_TRUE(IsTimedOut(reply.error())) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    EXPECT_EQ(text.find("feedc0ffee"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// A peer that takes the connection and never answers the TLS handshake:
// the time limit is met before any of the request went out, and the error
// is not the time limit's of a request that DNSPod may have received.
TEST_F(CurlHttpTest, TimeLimitBeforeTheRequestIsNotTimedOut) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes the connection; nobody accepts
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto client = Client(milliseconds(1'000));
  auto reply = client->Post("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                "/Record.List",
                            kFormType, ListForm("example.com"), kApiReplyLimit);
  close(listener);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(IsTimedOut(reply.error())) << reply.error().text;
  EXPECT_EQ(reply.error().text.rfind("Not reached within the time limit", 0), 0u)
      << reply.error().text;
}

// Takes the full default limit of 10 s: the one slow test here.
TEST_F(CurlHttpTest, SlowStalledBodyFailsAtTheDefaultTenSeconds) {
  Fault fault;
  fault.kind = Fault::Kind::kStallBody;
  server_->InjectFault("/", fault);
  auto client = NewCurlHttpClient(CurlOptions{.user_agent = kAgent,
                                              .ca_file = Pki::Get().ca().ca_file()});
  auto start = steady_clock::now();
  auto reply = client->Get(Url("/"), kEchoReplyLimit);
  auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_GE(elapsed, milliseconds(9'950));
  EXPECT_LT(elapsed, milliseconds(12'000));
  EXPECT_EQ(reply.error().text.rfind("Timeout was reached", 0), 0u) << reply.error().text;
}

TEST_F(CurlHttpTest, ConnectionClosedMidBodyFails) {
  Fault fault;
  fault.kind = Fault::Kind::kCloseMidBody;
  server_->InjectFault("/Record.List", fault);
  auto client = Client();
  auto reply = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("bytes remaining"), std::string::npos)
      << reply.error().text;
}

TEST_F(CurlHttpTest, ConnectionRefusedFails) {
  std::string url = Url("/");
  server_->Stop();
  auto client = Client();
  auto reply = client->Get(url, kEchoReplyLimit);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text.rfind("Couldn't connect to server", 0), 0u)
      << reply.error().text;
}

// The headers go out as given, in place of the transport's own of the same
// name; the reply's Date comes back (the stand-in's clock, here a day
// ahead).
TEST_F(CurlHttpTest, PostWithHeadersSendsThemAndReadsTheDate) {
  server_->SetClockOffset(std::chrono::hours(24));
  const std::vector<HttpHeader> headers = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"Host", "dnspod.tencentcloudapi.com"},
      {"X-TC-Action", "DescribeRecordList"},
      {"User-Agent", "other/1.0"},
  };
  const std::string body = R"({"Domain":"example.com"})";
  auto client = Client();
  const auto before = std::chrono::system_clock::now();
  auto reply = client->PostWithHeaders(Url("/"), headers, body, kApiReplyLimit);
  ASSERT_TRUE(reply) << reply.error().text;
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.body, body);
  for (const HttpHeader& h : headers) EXPECT_EQ(req.Header(h.name), h.value) << h.name;
  for (const char* name : {"Content-Type", "Host", "User-Agent", "X-TC-Action"}) {
    EXPECT_EQ(req.HeaderCount(name), 1u) << name;
  }
  EXPECT_EQ(req.Header("Expect"), "");
  const std::optional<int64_t> date = ParseHttpDate(reply->date);
  ASSERT_TRUE(date.has_value()) << reply->date;
  const int64_t local = std::chrono::duration_cast<std::chrono::seconds>(
                            before.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(*date - local), 86400.0, 5.0) << reply->date;
  EXPECT_FALSE(reply->body.empty());
}

// A header that cannot go out as one line fails the call before anything
// is sent; its value never shows in the error.
TEST_F(CurlHttpTest, PostWithHeadersRefusesBrokenHeaders) {
  auto client = Client();
  const std::vector<std::vector<HttpHeader>> cases = {
      {{"Authorization", "secret\r\nX-Evil: 1"}},
      {{"X-A", std::string("secret\0x", 8)}},
      {{"X-A: b", "secret"}},
      {{"X A", "secret"}},
      {{"", "secret"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers[0].name);
    auto reply = client->PostWithHeaders(Url("/"), headers, "{}", kApiReplyLimit);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text.find("secret"), std::string::npos) << reply.error().text;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CurlHttpTest, LineBreakInContentTypeIsRefused) {
  auto client = Client();
  auto reply = client->Post(Url("/Record.List"), "text/plain\r\nX-Evil: 1", "a=b", kApiReplyLimit);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CurlHttpTest, SequentialExchangesRideOneConnection) {
  auto client = Client();
  auto list = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
  ASSERT_TRUE(list) << list.error().text;
  auto echo = client->Get(Url("/"), kEchoReplyLimit);
  ASSERT_TRUE(echo) << echo.error().text;
  auto again = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
  ASSERT_TRUE(again) << again.error().text;

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_EQ(server_->Handshakes(), 1);
}

TEST_F(CurlHttpTest, OverlappingExchangeOpensAConnectionAndResumesTheSession) {
  auto client = Client();
  ASSERT_TRUE(client->Get(Url("/"), kEchoReplyLimit));  // one connection, one full handshake

  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(300);
  server_->InjectFault("/Record.List", slow);
  Result<std::string> slow_reply;
  std::thread first([&] {
    slow_reply = client->Post(Url("/Record.List"), kFormType, ListForm("example.com"), kApiReplyLimit);
  });
  // Wait until the slow exchange holds the open connection.
  for (int i = 0; i < 500 && server_->Requests().size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto second = client->Get(Url("/"), kEchoReplyLimit);
  first.join();
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_TRUE(slow_reply) << slow_reply.error().text;

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_NE(requests[2].connection, requests[0].connection);
  EXPECT_EQ(server_->Handshakes(), 2);
  EXPECT_EQ(server_->ResumedHandshakes(), 1);
}

TEST_F(CurlHttpTest, ConcurrentExchangesEachGetTheirOwnReply) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  for (int t = 0; t < kThreads; ++t) {
    std::string value = "192.0.2." + std::to_string(10 + t);
    server_->SetZone("d" + std::to_string(t) + ".example",
                     {testing_support::MakeRecord(std::to_string(t), "www", "A", value)});
  }
  auto client = Client();
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string domain = "d" + std::to_string(t) + ".example";
      std::string value = "\"192.0.2." + std::to_string(10 + t) + "\"";
      for (int round = 0; round < kRounds; ++round) {
        auto reply = (round % 3 == 2) ? client->Get(Url("/"), kEchoReplyLimit)
                                      : client->Post(Url("/Record.List"), kFormType,
                                                     ListForm(domain), kApiReplyLimit);
        if (!reply) {
          failures[t] = reply.error().text;
          return;
        }
        bool right = (round % 3 == 2) ? *reply == "203.0.113.7"
                                      : reply->find(value) != std::string::npos;
        if (!right) {
          failures[t] = "wrong reply: " + reply->substr(0, 200);
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(server_->Requests().size(), size_t{kThreads * kRounds});
  EXPECT_LE(server_->Handshakes(), kThreads * kRounds / 2);
}

// The start-up warning stands for a libcurl without an asynchronous
// resolver, whatever else it has.
TEST(ResolverWarning, OnlyWithoutAnAsynchronousResolver) {
  const std::string warning = "警告：libcurl没有异步域名解析，域名查询可能超过10秒的时限\n";
  struct Case {
    const char* name;
    long features;
    std::string want;
  };
  const Case cases[] = {
      {"asynchronous resolver alone", CURL_VERSION_ASYNCHDNS, ""},
      {"asynchronous resolver among others",
       CURL_VERSION_ASYNCHDNS | CURL_VERSION_SSL | CURL_VERSION_IPV6 | CURL_VERSION_LIBZ, ""},
      {"every bit", ~0L, ""},
      {"nothing", 0, warning},
      {"everything else", ~static_cast<long>(CURL_VERSION_ASYNCHDNS), warning},
      {"TLS and IPv6 only", CURL_VERSION_SSL | CURL_VERSION_IPV6, warning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolverWarning(c.features), c.want) << c.name;
  }
}

// The trust store is looked up by hashed names only where the directory
// holds some: each case is a directory holding the bundle and one other
// entry.
TEST(HoldsHashedCertificates, NeedsOneHashedCertificateName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* entry;
    bool hashed;
  };
  const Case cases[] = {
      {"deadbeef.0", true},   {"DEADBEEF.12", true},  {"0a1b2c3d.9", true},
      {"deadbee.0", false},   {"deadbeef0.0", false}, {"deadbeef.", false},
      {"deadbeef.r0", false}, {"deadbeefx0", false},  {"deadbeef.0.pem", false},
      {"ghijklmn.0", false},  {"README", false},      {"", false},
  };
  char tmpl[] = "/tmp/vexal-trust-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  EXPECT_FALSE(HoldsHashedCertificates((root / "missing").string()));
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = root / std::to_string(n++);
    fs::create_directory(dir);
    std::ofstream(dir / "ca-certificates.crt") << "bundle\n";
    if (c.entry[0] != '\0') std::ofstream(dir / c.entry) << "pem\n";
    EXPECT_EQ(HoldsHashedCertificates(dir.string()), c.hashed)
        << "directory holding \"" << c.entry << "\"";
  }
  fs::remove_all(root);
}

// The system's trust store is the first place that holds a certificate:
// the hashed directory, the bundle, then libcurl's built-in directory and
// bundle. A missing or empty place is passed over; none at all is named in
// the start-up warning.
TEST(FindTrustStore, FirstPlaceHoldingACertificate) {
  namespace fs = std::filesystem;
  using Kind = TrustStore::Kind;
  char tmpl[] = "/tmp/vexal-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const auto dir = [&](const std::string& name, bool hashed) {
    fs::create_directory(root / name);
    if (hashed) std::ofstream(root / name / "deadbeef.0") << pem;
    return (root / name).string();
  };
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(root / name) << text;
    return (root / name).string();
  };
  const std::string hashed = dir("hashed", true);
  const std::string no_hashed = dir("plain", false);
  const std::string bundle = file("bundle.crt", "# comment\n" + pem);
  const std::string empty = file("empty.crt", "");
  const std::string not_pem = file("text.crt", "no certificate here\n");
  const std::string missing = (root / "missing").string();
  const std::string curl_dir = dir("curl-hashed", true);
  const std::string curl_bundle = file("curl.crt", pem);
  struct Case {
    const char* name;
    std::string directory, bundle;
    const char* capath;
    const char* cainfo;
    TrustStore want;
  };
  const Case cases[] = {
      {"directory before bundle", hashed, bundle, nullptr, nullptr, {Kind::kDirectory, hashed}},
      {"bundle alone (router image)", missing, bundle, nullptr, nullptr, {Kind::kBundle, bundle}},
      {"directory without hashed names", no_hashed, bundle, nullptr, nullptr,
       {Kind::kBundle, bundle}},
      {"empty bundle, libcurl's directory", missing, empty, curl_dir.c_str(), nullptr,
       {Kind::kDirectory, curl_dir}},
      {"bundle without a certificate, libcurl's bundle", no_hashed, not_pem, "",
       curl_bundle.c_str(), {Kind::kBundle, curl_bundle}},
      {"bundle is a directory", missing, hashed, nullptr, nullptr, {}},
      {"nothing anywhere", missing, missing, missing.c_str(), empty.c_str(), {}},
      {"empty store, no libcurl defaults", no_hashed, empty, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore got = FindTrustStore(c.directory, c.bundle, c.capath, c.cainfo);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.want.kind));
    EXPECT_EQ(got.path, c.want.path);
  }
  fs::remove_all(root);
}

TEST(TrustStoreWarning, OnlyWhenNoStoreIsFound) {
  EXPECT_EQ(TrustStoreWarning({}),
            "警告：/etc/ssl/certs/ca-certificates.crt和/etc/ssl/certs"
            "中都没有CA证书，所有HTTPS连接都将失败\n");
  EXPECT_EQ(TrustStoreWarning({TrustStore::Kind::kBundle, kSystemCaBundle}), "");
  EXPECT_EQ(TrustStoreWarning({TrustStore::Kind::kDirectory, kSystemCaDirectory}), "");
}

}  // namespace
}  // namespace vexal
