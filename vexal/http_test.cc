#include "vexal/http.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/doubles.h"

namespace vexal {
namespace {

using testing_support::ScriptedHttp;

constexpr char kEcho[] = "https://echo.test/";
constexpr char kApi[] = "https://api.test/Record.List";

TEST(PostFormRequestTest, PostsEncodedFormAndReturnsBody) {
  ScriptedHttp http;
  http.Respond(kApi, "<html>404</html>");  // any body comes back as it is
  const Form form = {{"value", {"a b,c~"}}, {"domain", {"example.com"}},
                     {"format", {"json"}}};
  const auto body = PostFormRequest(http, kApi, form, 100);
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(*body, "<html>404</html>");
  const std::vector<ScriptedHttp::Request> want = {
      {"POST", kApi, "application/x-www-form-urlencoded",
       "domain=example.com&format=json&value=a+b%2Cc~"}};
  EXPECT_EQ(http.Requests(), want);
}

TEST(PostFormRequestTest, TransportErrorPassesUnchanged) {
  ScriptedHttp http;
  http.Script(kApi, {Fail("Timeout was reached")});
  const auto body = PostFormRequest(http, kApi, {}, 100);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().text, "Timeout was reached");
}

// The limit of the call reaches the transport, which fails a longer body
// with the size error.
TEST(PostFormRequestTest, ReplyUpToTheLimitIsTaken) {
  struct Case {
    size_t limit;
    size_t size;
    bool ok;
  };
  const Case cases[] = {{100, 100, true}, {100, 101, false}, {0, 0, true},
                        {0, 1, false},    {1 << 20, 1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", reply of " +
                 std::to_string(c.size) + " bytes");
    ScriptedHttp http;
    http.Respond(kApi, std::string(c.size, '{'));
    const auto body = PostFormRequest(http, kApi, {}, c.limit);
    if (c.ok) {
      ASSERT_TRUE(body.has_value()) << body.error().text;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().text,
                "reply larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(GetPublicNetworkIpTest, Replies) {
  struct Case {
    std::string body;
    std::string want;  // the address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4\n", "1.2.3.4", true},
      {"1.2.3.4\r\n", "1.2.3.4", true},
      {" 010.001.002.003", "10.1.2.3", true},
      {"\t\v\f 1.2.3.4 \r\n\n", "1.2.3.4", true},
      {"\xC2\xA0" "1.2.3.4\xC2\x85", "1.2.3.4", true},        // U+00A0, U+0085
      {"\xE3\x80\x80" "1.2.3.4\xE2\x80\xA8", "1.2.3.4", true},  // U+3000, U+2028
      {"::ffff:1.2.3.4\n", "1.2.3.4", true},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"", "ip not found", false},
      {" \r\n", "ip not found", false},
      {"1.2.3", "ip not found", false},
      {"1.2.3.4.5", "ip not found", false},
      {"256.1.1.1", "ip not found", false},
      {"1.2.3.4:80", "ip not found", false},
      {"1.2.3.4 5.6.7.8", "ip not found", false},
      {"1.2.3.4\n5.6.7.8\n", "ip not found", false},
      {"fe80::1%eth0", "ip not found", false},
      {"[::1]", "ip not found", false},
      {"\xEF\xBB\xBF" "1.2.3.4", "ip not found", false},  // BOM is no space
      {"\x85" "1.2.3.4", "ip not found", false},  // a lone byte is no space
      {"1.2.3.4\xC2", "ip not found", false},
      {"<html>500 Internal Server Error</html>", "ip not found", false},
      // Answers that can never be a host's address are none; private ones
      // stay, as an internal echo service may mean them.
      {"127.0.0.1", "ip not found", false},
      {"0.0.0.0", "ip not found", false},
      {"224.0.0.1", "ip not found", false},
      {"255.255.255.255", "ip not found", false},
      {"::ffff:127.0.0.1", "ip not found", false},
      {"::1", "ip not found", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"100.64.0.1", "100.64.0.1", true},
      // The echo reply is taken up to 64 KiB.
      {std::string(65536 - 7, ' ') + "1.2.3.4", "1.2.3.4", true},
      {std::string(65536 - 6, ' ') + "1.2.3.4", "reply larger than 65536 bytes",
       false},
      {std::string(1 << 20, '1'), "reply larger than 65536 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: \"" + c.body.substr(0, 60) + "\" (" +
                 std::to_string(c.body.size()) + " bytes)");
    ScriptedHttp http;
    http.Respond(kEcho, c.body);
    const auto ip = GetPublicNetworkIp(http, kEcho);
    if (c.ok) {
      ASSERT_TRUE(ip.has_value()) << ip.error().text;
      EXPECT_EQ(*ip, c.want);
    } else {
      ASSERT_FALSE(ip.has_value()) << "got " << *ip;
      EXPECT_EQ(ip.error().text, c.want);
    }
    const std::vector<ScriptedHttp::Request> want = {{"GET", kEcho, "", ""}};
    EXPECT_EQ(http.Requests(), want);
  }
}

TEST(GetPublicNetworkIpTest, TransportErrorPassesUnchanged) {
  for (const std::string text : {"SSL certificate problem", ""}) {
    ScriptedHttp http;
    http.Script(kEcho, {Fail(text)});
    const auto ip = GetPublicNetworkIp(http, kEcho);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().text, text);
  }
}

// The IPv6 lookup takes only an IPv6 address that is not IPv4-mapped.
TEST(GetPublicNetworkIpv6Test, Replies) {
  constexpr char kEcho6[] = "https://echo6.test/";
  struct Case {
    std::string body;
    std::string want;  // the address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"2001:db8::7", "2001:db8::7", true},
      {"2001:db8::7\n", "2001:db8::7", true},
      {" 2001:0DB8:0000:0000:0000:0000:0000:0007\r\n", "2001:db8::7", true},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"\xC2\xA0" "2001:db8::7\xC2\x85", "2001:db8::7", true},
      {"::1.2.3.4", "::102:304", true},  // IPv4-compatible is not mapped
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", true},
      {"1.2.3.4", "ip not found", false},
      {"010.001.002.003", "ip not found", false},
      {"::ffff:1.2.3.4", "ip not found", false},
      {"::FFFF:102:304", "ip not found", false},
      {"0:0:0:0:0:ffff:ffff:ffff\n", "ip not found", false},
      {"", "ip not found", false},
      {" \r\n", "ip not found", false},
      {"2001:db8::7 2001:db8::8", "ip not found", false},
      {"2001:db8::7\n1.2.3.4\n", "ip not found", false},
      {"fe80::1%eth0", "ip not found", false},
      {"[2001:db8::7]", "ip not found", false},
      {"[2001:db8::7]:443", "ip not found", false},
      {"2001:db8:::7", "ip not found", false},
      {"<html>500 Internal Server Error</html>", "ip not found", false},
      {"::", "ip not found", false},
      {"::1", "ip not found", false},
      {"ff02::1", "ip not found", false},
      {"fd00::1", "fd00::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: \"" + c.body + "\"");
    ScriptedHttp http;
    http.Respond(kEcho6, c.body);
    const auto ip = GetPublicNetworkIpv6(http, kEcho6);
    if (c.ok) {
      ASSERT_TRUE(ip.has_value()) << ip.error().text;
      EXPECT_EQ(*ip, c.want);
    } else {
      ASSERT_FALSE(ip.has_value()) << "got " << *ip;
      EXPECT_EQ(ip.error().text, c.want);
    }
    const std::vector<ScriptedHttp::Request> want = {{"GET", kEcho6, "", ""}};
    EXPECT_EQ(http.Requests(), want);
  }
}

TEST(GetPublicNetworkIpv6Test, TransportErrorPassesUnchanged) {
  constexpr char kEcho6[] = "https://echo6.test/";
  for (const std::string text : {"Couldn't connect to server", ""}) {
    SCOPED_TRACE(text);
    ScriptedHttp http;
    http.Script(kEcho6, {Fail(text)});
    const auto ip = GetPublicNetworkIpv6(http, kEcho6);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().text, text);
  }
}

}  // namespace
}  // namespace vexal
