#include "vexal/iptext.h"

#include <gtest/gtest.h>

#include <string>

namespace vexal {
namespace {

struct Case {
  std::string text;
  std::string canonical;  // empty: the text is no address
};

void Check(const Case& c) {
  SCOPED_TRACE("input: \"" + c.text + "\"");
  const auto parsed = ParseIp(c.text);
  if (c.canonical.empty()) {
    EXPECT_FALSE(parsed.has_value()) << "parsed as " << CanonicalIp(*parsed);
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(CanonicalIp(*parsed), c.canonical);
  // The canonical text reads back as the same address.
  const auto again = ParseIp(CanonicalIp(*parsed));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parsed);
}

TEST(IpTextTest, Ipv4) {
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.002.003", "10.1.2.3"},  // leading zeros are decimal
      {"0000000255.0.0.1", "255.0.0.1"},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"1.2.3.256", ""},
      {"99999999999999999999.1.1.1", ""},
      {"1.2.3.4:80", ""},
      {"1..2.3", ""},
      {".1.2.3", ""},
      {"1.2.3.4.", ""},
      {"+1.2.3.4", ""},
      {"-1.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"1.2.3.4 5.6.7.8", ""},
      {"0x1.2.3.4", ""},
      {"1.2.3.a", ""},
      {"1234", ""},
      {"", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST(IpTextTest, Ipv6) {
  const Case cases[] = {
      // RFC 5952: lower case, no leading zeros, first longest zero run.
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single 0 stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longer run wins
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // "::" for one group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"ABCD:EF01:2345:6789:abcd:ef01:2345:6789",
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"00001::0ffff", "1::ffff"},  // leading zeros beyond four digits
      // Embedded IPv4 tails.
      {"::ffff:1.2.3.4", "1.2.3.4"},  // IPv4-mapped comes out as IPv4
      {"0:0:0:0:0:ffff:010.0.0.1", "10.0.0.1"},
      {"::FFFF:0102:0304", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::5:6:1.2.3.4", "1::5:6:102:304"},
      // Rejected.
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"1:::2", ""},
      {":1::2", ""},
      {"1::2:", ""},
      {":", ""},
      {"1:", ""},
      {"10000::", ""},
      {"fffff::", ""},
      {"g::1", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"[::1]:80", ""},
      {"1:2:3:4:5:1.2.3.4", ""},          // tail after five groups
      {"1:2:3:4:5:6:7:1.2.3.4", ""},      // tail after seven groups
      {"1::2:3:4:5:6:1.2.3.4", ""},       // "::" would stand for nothing
      {"::1.2.3.4:5", ""},
      {"::1.2.3", ""},
      {"::256.1.1.1", ""},
      {"::1.2.3.4.5", ""},
      {"1.2.3.4::", ""},  // "." first: must be IPv4
      {":: 1", ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST(IpTextTest, Ipv4IsStoredMapped) {
  const auto a = ParseIp("1.2.3.4");
  const auto b = ParseIp("::ffff:1.2.3.4");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(IpTextTest, Ipv4Mapped) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"::ffff:1.2.3.4", true},
      {"::FFFF:0102:0304", true},
      {"0:0:0:0:0:ffff:ffff:ffff", true},
      {"::1.2.3.4", false},          // IPv4-compatible, not mapped
      {"::fffe:1.2.3.4", false},
      {"::1:ffff:1.2.3.4", false},
      {"1::ffff:1.2.3.4", false},
      {"64:ff9b::1.2.3.4", false},   // NAT64
      {"::", false},
      {"::1", false},
      {"2001:db8::7", false},
      {"ffff::", false},
  };
  for (const auto& [text, mapped] : cases) {
    SCOPED_TRACE(text);
    const auto address = ParseIp(text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(IsIpv4Mapped(*address), mapped);
  }
}

// The classes of addresses the sources judge by. Each range is probed at
// its edges: the first and last address inside, and the neighbours outside.
TEST(IpTextTest, AddressClasses) {
  struct ClassCase {
    const char* text;
    bool public_v4;
    bool global_v6;
    bool host;  // CanBeHostAddress
  };
  const ClassCase cases[] = {
      {"0.0.0.0", false, false, false},
      {"0.255.255.255", false, false, false},
      {"1.0.0.0", true, false, true},
      {"9.255.255.255", true, false, true},
      {"10.0.0.1", false, false, true},
      {"11.0.0.0", true, false, true},
      {"100.63.255.255", true, false, true},
      {"100.64.0.0", false, false, true},
      {"100.127.255.255", false, false, true},
      {"100.128.0.0", true, false, true},
      {"126.255.255.255", true, false, true},
      {"127.0.0.1", false, false, false},
      {"128.0.0.0", true, false, true},
      {"169.254.1.1", false, false, true},
      {"169.255.0.0", true, false, true},
      {"172.15.255.255", true, false, true},
      {"172.16.0.0", false, false, true},
      {"172.31.255.255", false, false, true},
      {"172.32.0.0", true, false, true},
      {"192.0.2.7", true, false, true},  // documentation ranges are public
      {"198.51.100.7", true, false, true},
      {"203.0.113.7", true, false, true},
      {"192.167.255.255", true, false, true},
      {"192.168.1.1", false, false, true},
      {"192.169.0.0", true, false, true},
      {"223.255.255.255", true, false, true},
      {"224.0.0.1", false, false, false},
      {"255.255.255.255", false, false, false},
      {"::", false, false, false},
      {"::1", false, false, false},
      {"::2", false, false, true},
      {"1fff:ffff::", false, false, true},
      {"2000::", false, true, true},
      {"2001:db8::7", false, true, true},
      {"3fff:ffff::1", false, true, true},
      {"4000::", false, false, true},
      {"fd00::1", false, false, true},
      {"fe80::1", false, false, true},
      {"ff02::1", false, false, false},
      {"::ffff:127.0.0.1", false, false, false},  // mapped: judged as IPv4
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = ParseIp(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(IsPublicIpv4(*address), c.public_v4);
    EXPECT_EQ(IsGlobalUnicastIpv6(*address), c.global_v6);
    EXPECT_EQ(CanBeHostAddress(*address), c.host);
  }
}

TEST(IpTextTest, WithHostId) {
  const auto prefix = ParseIp("2001:db8:1:2:aaaa:bbbb:cccc:dddd");
  const auto id = ParseIp("::1234:0:0:5678");
  ASSERT_TRUE(prefix && id);
  EXPECT_EQ(CanonicalIp(WithHostId(*prefix, *id)), "2001:db8:1:2:1234::5678");
}

}  // namespace
}  // namespace vexal
