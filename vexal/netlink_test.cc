/*
 * Checks the reading and writing of rtnetlink messages and the choice of a public address, on byte
 * strings built in memory, so no kernel socket is opened. Most tests run a table of cases: a
 * builder makes a reply, the parser turns it into values or an error, and the outcome is compared
 * as text or field by field. Damaged input is made either by overwriting a length in a good
 * message or by wrapping a short payload in a good header. The last tests put a fake socket under
 * ReadInterface and also check which queries it sent and in what order.
 */
#include "vexal/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/doubles.h"

namespace vexal {

// An event as a failing expectation shows it.
void PrintTo(const AddressEvent& e, std::ostream* out) {
  // The name is quoted so that an empty one still shows. std::dec undoes std::hex, which would
  // otherwise stay set on the stream and turn later numbers hexadecimal.
  if (e.link) {
    *out << "link #" << e.index << " \"" << e.name << "\" flags 0x" << std::hex << e.flags
         << std::dec;
  } else {
    *out << (e.ipv6 ? "IPv6" : "IPv4") << " address #" << e.index;
  }
  if (e.gone) *out << " gone";
}

namespace {

using testing_support::FakeRtnetlink;
using testing_support::kLinkWithCarrier;
using testing_support::NetlinkAddress;
using testing_support::NetlinkBuilder;

constexpr uint32_t kIndex = 2;

// Gives "" for no address, so a case's expected text can say "nothing picked" without an optional
// of its own.
std::string Text(const std::optional<IpAddress>& address) {
  return address ? CanonicalIp(*address) : "";
}

// Keeps the order of the input, so that comparing two lists of texts also checks the order in
// which addresses were passed over.
std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const IpAddress& a : addresses) out.push_back(CanonicalIp(a));
  return out;
}

// Overwrites the bytes at `offset` with `value`, in the host's order.
template <typename T>
void Patch(std::string& bytes, size_t offset, T value) {
  // A failed ASSERT returns from Patch only, not from the test that called it: the bytes then stay
  // as they were. Callers name T themselves, because a plain literal would be an int and overwrite
  // four bytes, for an rta_len also the rta_type behind it.
  ASSERT_LE(offset + sizeof value, bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// An int as the kernel writes it into a message.
std::string Int(int value) {
  // Copies the int's own bytes, so the sign and the host's byte order are kept. Callers pass the
  // raw value of the field, with no negation done here.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Where the first attribute of an address message begins, and its rta_len.
constexpr size_t kFirstAddressAttribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
// The header's 16 bytes and the 16 of ifinfomsg put this at 32, where ifaddrmsg with its 8 bytes
// gives 24. rta_len is the first field of an attribute, so a uint16_t patched in at this offset
// changes the length and leaves the type alone.
constexpr size_t kFirstLinkAttribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));

// The picking rules, fed through the parser from the kernel's bytes. Each
// address is listed on interface kIndex; before each, the dump also holds
// an address of another interface and one of the other family that would
// win if they were not passed over.
TEST(NetlinkTest, PickingRules) {
  struct Case {
    const char* name;
    bool ipv6;
    std::vector<NetlinkAddress> addresses;   // in the kernel's order
    std::string want;                        // "" when none is taken
    // The default lets IPv6 rows leave this out; it is compared for IPv4 cases alone, since
    // PickIpv6 returns no such list.
    std::vector<std::string> passed_over{};  // IPv4 only
  };
  constexpr uint32_t kTemporary = kAddrTemporary, kDeprecated = kAddrDeprecated,
                     kTentative = kAddrTentative, kDadFailed = kAddrDadFailed;
  const Case cases[] = {
      {"IPv4: private, carrier-grade NAT, loopback, link-local, multicast passed over",
       false,
       {{"10.1.2.3"},
        {"100.64.0.1"},
        {"100.127.255.254"},
        {"127.0.0.1"},
        {"169.254.7.7"},
        {"172.16.0.1"},
        {"172.31.255.255"},
        {"192.168.1.20"},
        {"224.0.0.251"},
        {"0.1.2.3"},
        {"203.0.113.9"}},
       "203.0.113.9",
       {"10.1.2.3", "100.64.0.1", "100.127.255.254", "127.0.0.1", "169.254.7.7", "172.16.0.1",
        "172.31.255.255", "192.168.1.20", "224.0.0.251", "0.1.2.3"}},
      {"IPv4: the first public one in the kernel's order",
       false,
       {{"192.168.1.20"}, {"198.51.100.7"}, {"203.0.113.9"}},
       "198.51.100.7",
       {"192.168.1.20"}},
      {"IPv4: documentation ranges are public",
       false,
       {{"192.0.2.1"}},
       "192.0.2.1",
       {}},
      {"IPv4: just outside 172.16.0.0/12", false, {{"172.32.0.1"}}, "172.32.0.1", {}},
      {"IPv4: just outside 100.64.0.0/10", false, {{"100.128.0.1"}}, "100.128.0.1", {}},
      {"IPv4: none public",
       false,
       {{"192.168.1.20"}, {"10.0.0.1"}},
       "",
       {"192.168.1.20", "10.0.0.1"}},
      {"IPv4: no address", false, {}, "", {}},
      {"IPv4: PPPoE, the local address public, the peer private",
       false,
       {{.address = "10.64.64.64", .local = "203.0.113.77"}},
       "203.0.113.77",
       {}},
      {"IPv4: PPPoE, the local address carrier-grade NAT, the peer public",
       false,
       {{.address = "203.0.113.1", .local = "100.72.0.5"}},
       "",
       {"100.72.0.5"}},
      {"IPv4: IFA_LOCAL alone", false, {{.local = "198.51.100.3"}}, "198.51.100.3", {}},

      {"IPv6: unique-local and link-local never",
       true,
       {{"fd00::1"}, {"fd12:3456::1"}, {"fe80::1"}},
       ""},
      {"IPv6: global after unique-local and link-local",
       true,
       {{"fd12::1"}, {"fe80::1"}, {"2001:db8:1::5"}},
       "2001:db8:1::5"},
      {"IPv6: only 2000::/3",
       true,
       {{"4000::1"}, {"1fff::1"}, {"ff02::1"}, {"::1"}, {.address = "3fff::9", .preferred = 10}},
       "3fff::9"},
      {"IPv6: a deprecated old prefix next to a new one",
       true,
       {{.address = "2001:db8:a::5", .flags = kDeprecated, .preferred = 0, .valid = 3000},
        {.address = "2001:db8:b::5", .preferred = 3600, .valid = 7200}},
       "2001:db8:b::5"},
      {"IPv6: a preferred lifetime of 0 deprecates without the flag",
       true,
       {{.address = "2001:db8:a::5", .preferred = 0, .valid = 3000},
        {.address = "2001:db8:b::5", .preferred = 5}},
       "2001:db8:b::5"},
      {"IPv6: a temporary address, longer preferred",
       true,
       {{.address = "2001:db8::a1b2", .flags = kTemporary, .preferred = 86400},
        {.address = "2001:db8::1", .preferred = 3600}},
       "2001:db8::1"},
      {"IPv6: a tentative address",
       true,
       {{.address = "2001:db8::7", .flags = kTentative},
        {.address = "2001:db8::8", .preferred = 1}},
       "2001:db8::8"},
      {"IPv6: failed duplicate-address detection",
       true,
       {{.address = "2001:db8::7", .flags = kDadFailed},
        {.address = "2001:db8::8", .preferred = 1}},
       "2001:db8::8"},
      {"IPv6: nothing usable",
       true,
       {{.address = "2001:db8::1", .flags = kTemporary},
        {.address = "2001:db8::2", .flags = kDeprecated},
        {.address = "2001:db8::3", .flags = kTentative},
        {.address = "2001:db8::4", .flags = kDadFailed},
        {.address = "2001:db8::5", .preferred = 0}},
       ""},
      {"IPv6: the longest preferred lifetime",
       true,
       {{.address = "2001:db8::1", .preferred = 100},
        {.address = "2001:db8::2", .preferred = 5000},
        {.address = "2001:db8::3", .preferred = 300}},
       "2001:db8::2"},
      {"IPv6: forever is longest, without IFA_CACHEINFO",
       true,
       {{.address = "2001:db8::1", .preferred = 0xfffffffe}, {"2001:db8::2"}},
       "2001:db8::2"},
      {"IPv6: forever is longest, written out",
       true,
       {{.address = "2001:db8::1", .preferred = 86400},
        {.address = "2001:db8::2", .preferred = kForever, .valid = kForever}},
       "2001:db8::2"},
      {"IPv6: equal lifetimes, the first",
       true,
       {{.address = "2001:db8::1", .preferred = 600}, {.address = "2001:db8::2", .preferred = 600}},
       "2001:db8::1"},
      {"IPv6: equal and forever, the first",
       true,
       {{"2001:db8::1"}, {"2001:db8::2"}},
       "2001:db8::1"},
      {"IPv6: IFA_FLAGS says temporary, the 8 bits do not",
       true,
       {{.address = "2001:db8::1", .flags = 0, .all_flags = kTemporary},
        {.address = "2001:db8::2", .preferred = 10}},
       "2001:db8::2"},
      {"IPv6: IFA_FLAGS clears the 8 bits' deprecated",
       true,
       {{.address = "2001:db8::1", .flags = kDeprecated, .all_flags = 0}},
       "2001:db8::1"},
      {"IPv6: IFA_FLAGS beyond 8 bits keep the address usable",
       true,
       {{.address = "2001:db8::1",
         .flags = kTentative,
         .all_flags = IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE}},
       "2001:db8::1"},
      {"IPv6: the peer's address with a local one",
       true,
       {{.address = "2001:db8:ffff::1", .local = "fd00::2"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Others that would win: another interface's, and the other family's.
    const NetlinkAddress other_interface =
        c.ipv6 ? NetlinkAddress{"2001:db8:ffff::99"} : NetlinkAddress{"198.51.100.99"};
    const NetlinkAddress other_family =
        c.ipv6 ? NetlinkAddress{"198.51.100.98"} : NetlinkAddress{"2001:db8:ffff::98"};
    NetlinkBuilder reply(5);
    // A dump is a multipart reply: its messages carry NLM_F_MULTI and NLMSG_DONE ends it.
    reply.Flags(NLM_F_MULTI);
    for (const NetlinkAddress& a : c.addresses) {
      // Three messages go in for each address of the case and the parser must keep one of them.
      // The first row's 11 addresses make 33 messages; a case without addresses leaves a dump of
      // NLMSG_DONE alone.
      reply.Address(kIndex + 1, other_interface).Address(kIndex, other_family).Address(kIndex, a);
    }
    const auto parsed = ParseAddressDump(reply.Done().bytes(), c.ipv6, kIndex);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    // Shows that the decoys were filtered by the parser. It is an ASSERT because a pick made from
    // a list with decoys in it would say nothing about the picking rules.
    ASSERT_EQ(parsed->size(), c.addresses.size());
    if (c.ipv6) {
      EXPECT_EQ(Text(PickIpv6(*parsed)), c.want);
    } else {
      const Picked picked = PickIpv4(*parsed);
      EXPECT_EQ(Text(picked.address), c.want);
      EXPECT_EQ(Texts(picked.passed_over), c.passed_over);
    }
  }
}

// Each picker looks at its own family only: an IPv6 address is not among
// the IPv4 ones passed over, an IPv4 one never picked as IPv6.
TEST(NetlinkTest, PickersLookAtTheirFamilyOnly) {
  // Flags and lifetimes are left at their defaults, 0 and kForever, so the family and the address
  // itself decide. The third entry is an IPv4-mapped address marked as IPv6: its IPv4 form would
  // be public, which shows that the pickers go by the ipv6 field and not by the form of the
  // address.
  const std::vector<InterfaceAddress> mixed = {
      {*ParseIp("2001:db8::1"), true, kIndex},
      {*ParseIp("10.0.0.1"), false, kIndex},
      {*ParseIp("::ffff:198.51.100.1"), true, kIndex},
      {*ParseIp("198.51.100.2"), false, kIndex},
  };
  const Picked v4 = PickIpv4(mixed);
  EXPECT_EQ(Text(v4.address), "198.51.100.2");
  EXPECT_EQ(Texts(v4.passed_over), std::vector<std::string>{"10.0.0.1"});
  // Without the first entry nothing is left for IPv6: the mapped address has the right family but
  // lies outside 2000::/3, and the other two are IPv4.
  EXPECT_EQ(Text(PickIpv6({mixed[1], mixed[2], mixed[3]})), "");
  EXPECT_EQ(Text(PickIpv6(mixed)), "2001:db8::1");
}

// Everything the parser reads of one address, from the kernel's bytes.
TEST(NetlinkTest, AddressFields) {
  // 0x1234 does not fit in the 8 bits of ifa_flags, so finding it in the result proves that
  // IFA_FLAGS was read. The second address has neither IFA_FLAGS nor lifetimes and so shows the
  // fallbacks: the 8-bit flags, and kForever for both lifetimes.
  const std::string reply =
      NetlinkBuilder()
          .Address(kIndex, {.address = "2001:db8::5",
                            .flags = kAddrDeprecated,
                            .all_flags = 0x1234,
                            .preferred = 60,
                            .valid = 120})
          .Address(kIndex, {.address = "2001:db8::6", .flags = kAddrTemporary})
          .Done()
          .bytes();
  const auto parsed = ParseAddressDump(reply, true, kIndex);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  const std::vector<InterfaceAddress> want = {
      {*ParseIp("2001:db8::5"), true, kIndex, 0x1234, 60, 120},
      {*ParseIp("2001:db8::6"), true, kIndex, kAddrTemporary, kForever, kForever},
  };
  EXPECT_EQ(*parsed, want);

  const auto v4 = ParseAddressDump(
      NetlinkBuilder().Address(7, {.address = "10.0.0.1", .local = "203.0.113.5"}).Done().bytes(),
      false, 7);
  ASSERT_TRUE(v4.has_value()) << v4.error().text;
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(CanonicalIp((*v4)[0].address), "203.0.113.5");
  // An IPv4 address is held in IPv4-mapped form, so the ipv6 field is what tells the families
  // apart.
  EXPECT_TRUE(IsIpv4Mapped((*v4)[0].address));
  EXPECT_FALSE((*v4)[0].ipv6);
}

// Malformed and failed address dumps fail, whole; nothing is read past
// the end (run under AddressSanitizer by tools/check-sanitizers).
TEST(NetlinkTest, BadAddressDumps) {
  // A good address, so that in the cases using it the damage done afterwards, or the message that
  // follows, is the one reason to fail.
  const NetlinkAddress a{.address = "2001:db8::1", .preferred = 10};
  // Puts a payload of any shape into a well-formed RTM_NEWADDR and ends the dump properly. The
  // failure must then come from the payload and not from a missing NLMSG_DONE.
  auto message = [](std::string payload) {
    return NetlinkBuilder().Message(RTM_NEWADDR, payload).Done().Take();
  };
  // Family and interface are filled in because a message for another interface or family would be
  // passed over, and the case would then succeed with no addresses instead of failing.
  auto ifaddr = [](uint8_t family) {
    ifaddrmsg m{};
    m.ifa_family = family;
    m.ifa_index = kIndex;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
  };
  struct Case {
    const char* name;
    std::function<std::string()> reply;
    // Matching a part of the text ties each case to its own reason, so that a reply refused for
    // some other fault does not pass unnoticed.
    std::string error;  // a part of the error's text
  };
  // Netlink reports a failure as a negative errno. INT_MIN has no positive counterpart in an int
  // and 5000 has the wrong sign, so both must be reported as malformed rather than looked up as an
  // error. An error of 0 is an acknowledgement, which is no answer to a dump and fails too.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "without NLMSG_DONE"},
      {"no NLMSG_DONE", [&] { return NetlinkBuilder().Address(kIndex, a).Take(); },
       "without NLMSG_DONE"},
      {"nlmsg_len shorter than the header",
       [&] {
         std::string r = NetlinkBuilder().Address(kIndex, a).Done().Take();
         // nlmsg_len is the first field of the header, hence offset 0. It counts the header's own
         // 16 bytes, so 8 can never be right, although the bytes themselves are all there.
         Patch<uint32_t>(r, 0, 8);
         return r;
       },
       "runs past"},
      {"nlmsg_len past the end",
       [&] {
         std::string r = NetlinkBuilder().Address(kIndex, a).Done().Take();
         // Claims four bytes more than the whole reply holds, NLMSG_DONE included, so the length
         // fails against the end of the buffer.
         Patch<uint32_t>(r, 0, static_cast<uint32_t>(r.size() + 4));
         return r;
       },
       "runs past"},
      {"an attribute's length past its message",
       [&] {
         std::string r = NetlinkBuilder().Address(kIndex, a).Done().Take();
         // The message's own length stays correct and only the attribute within it is too long, so
         // this reaches the attribute check and not the message check.
         Patch<uint16_t>(r, kFirstAddressAttribute, 200);
         return r;
       },
       "attribute runs past"},
      {"an attribute's length shorter than its header",
       [&] {
         std::string r = NetlinkBuilder().Address(kIndex, a).Done().Take();
         // An attribute's length includes its 4-byte header, so 2 is too small. Taking the header
         // off without a check would wrap around to a huge payload size in unsigned arithmetic.
         Patch<uint16_t>(r, kFirstAddressAttribute, 2);
         return r;
       },
       "attribute runs past"},
      {"ifaddrmsg cut", [&] { return message(ifaddr(AF_INET6).substr(0, 4)); }, "malformed"},
      {"an IPv6 address of 4 bytes",
       [&] { return message(ifaddr(AF_INET6) + NetlinkBuilder::Attribute(IFA_ADDRESS, "abcd")); },
       "4 bytes"},
      {"an IPv6 local address of 17 bytes",
       [&] {
         // One byte more than an IPv6 address holds: the size must be exactly 16, and a longer
         // value is not cut down to fit.
         return message(ifaddr(AF_INET6) +
                        NetlinkBuilder::Attribute(IFA_LOCAL, std::string(17, '\x20')));
       },
       "17 bytes"},
      {"no address", [&] { return message(ifaddr(AF_INET6)); }, "without an address"},
      {"IFA_FLAGS of 2 bytes",
       [&] {
         // The address is a valid 16 bytes so that the flags are the only fault. IFA_FLAGS holds a
         // 32-bit value, and two bytes of it are refused, not widened.
         return message(ifaddr(AF_INET6) +
                        NetlinkBuilder::Attribute(IFA_ADDRESS, std::string(16, '\x20')) +
                        NetlinkBuilder::Attribute(IFA_FLAGS, "ab"));
       },
       "IFA_FLAGS"},
      {"IFA_CACHEINFO cut",
       [&] {
         // Eight bytes would cover both lifetimes, the first two fields of ifa_cacheinfo, yet the
         // attribute is refused for being shorter than the whole 16-byte structure.
         return message(ifaddr(AF_INET6) +
                        NetlinkBuilder::Attribute(IFA_ADDRESS, std::string(16, '\x20')) +
                        NetlinkBuilder::Attribute(IFA_CACHEINFO, std::string(8, '\0')));
       },
       "IFA_CACHEINFO"},
      {"NLMSG_ERROR", [] { return NetlinkBuilder().Error(EPERM).Take(); },
       "Operation not permitted"},
      {"NLMSG_ERROR cut", [] { return NetlinkBuilder().Message(NLMSG_ERROR, "ab").Done().Take(); },
       "malformed"},
      {"NLMSG_ERROR with no errno in it",
       [] { return NetlinkBuilder().Message(NLMSG_ERROR, Int(INT_MIN)).Done().Take(); },
       "malformed"},
      {"NLMSG_DONE with no errno in it",
       [] { return NetlinkBuilder().Message(NLMSG_DONE, Int(5000)).Take(); }, "malformed"},
      {"NLMSG_ERROR after an address",
       [&] { return NetlinkBuilder().Address(kIndex, a).Error(ENOBUFS).Done().Take(); },
       "No buffer space"},
      {"an acknowledgement", [] { return NetlinkBuilder().Error(0).Take(); }, "acknowledgement"},
      {"NLMSG_DONE with an error",
       [&] { return NetlinkBuilder().Address(kIndex, a).Done(EINTR).Take(); }, "Interrupted"},
      {"interrupted dump",
       [&] {
         // Everything else in this dump is good and it ends with NLMSG_DONE; the NLM_F_DUMP_INTR
         // flag alone must make it fail, since the list may mix states from before and after a
         // change.
         return NetlinkBuilder()
             .Flags(NLM_F_MULTI | NLM_F_DUMP_INTR)
             .Address(kIndex, a)
             .Done()
             .Take();
       },
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.reply();
    const auto parsed = ParseAddressDump(reply, true, kIndex);
    // Stops here when a bad reply was accepted, because the next line reads error(), which is
    // valid only on a failed result.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << parsed.error().text;
  }
}

// Every cut of a good reply fails (there is no NLMSG_DONE, or a length
// no longer fits); what follows NLMSG_DONE is not read.
TEST(NetlinkTest, CutRepliesFail) {
  const std::string dump = NetlinkBuilder()
                               .Address(kIndex, {.address = "2001:db8::1", .preferred = 10})
                               .Address(kIndex, {.address = "2001:db8::2", .all_flags = 0})
                               .Done()
                               .Take();
  const std::string link = NetlinkBuilder().Link(kIndex, "eth0", kLinkWithCarrier).Take();
  // The uncut replies must be accepted first; otherwise the loops below would pass for a reason
  // that has nothing to do with the cut.
  ASSERT_TRUE(ParseAddressDump(dump, true, kIndex).has_value());
  ASSERT_TRUE(ParseLinkReply(link).has_value());
  // Goes from nothing to all but the last byte. A cut that falls between two messages leaves every
  // length fitting, and there the missing NLMSG_DONE is the only sign that the dump is not whole.
  for (size_t cut = 0; cut < dump.size(); ++cut) {
    // A copy of exactly the cut's size, so that reading past it is caught.
    const std::string part = dump.substr(0, cut);
    EXPECT_FALSE(ParseAddressDump(part, true, kIndex).has_value()) << "cut at " << cut;
  }
  // A link reply is a single message with no NLMSG_DONE behind it, so here the empty input or a
  // length that no longer fits must give the cut away.
  for (size_t cut = 0; cut < link.size(); ++cut) {
    const std::string part = link.substr(0, cut);
    EXPECT_FALSE(ParseLinkReply(part).has_value()) << "cut at " << cut;
  }
  // Seven bytes are less than a message header, so a parser that read on after NLMSG_DONE would
  // run into them as a broken message.
  std::string after_done = dump + "garbage";
  const auto parsed = ParseAddressDump(after_done, true, kIndex);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->size(), 2u);
}

// Turns each outcome into one line of text, so that a link, the lack of one and an error can share
// a single table column.
TEST(NetlinkTest, LinkReplies) {
  struct Case {
    const char* name;
    std::string reply;
    // "index name up|down flags", "none", or "error: <part of the text>"
    std::string want;
  };
  // An attribute of 100 bytes cannot fit in this message, whose own length is left correct.
  std::string long_attribute = NetlinkBuilder().Link(3, "eth0", kLinkWithCarrier).Take();
  Patch<uint16_t>(long_attribute, kFirstLinkAttribute, 100);
  // Half of the 16 bytes of ifinfomsg, under a header whose length is right for them.
  std::string short_info = NetlinkBuilder().Message(RTM_NEWLINK, std::string(8, '\0')).Take();
  // 0x10041 is kLinkLowerUp, kLinkRunning and kLinkUp together. ~kLinkUp sets every bit but the
  // lowest, giving 0xfffffffe, and still reads as down: `up` follows that one bit alone. ENODEV
  // means "no such link" only in its negative form; the positive number is malformed.
  const Case cases[] = {
      {"up", NetlinkBuilder(1).Link(3, "eth0", kLinkWithCarrier).Take(), "3 eth0 up 0x10041"},
      {"up without carrier", NetlinkBuilder(1).Link(3, "eth0", kLinkUp).Take(), "3 eth0 up 0x1"},
      {"down", NetlinkBuilder(1).Link(12, "pppoe-wan", 0).Take(), "12 pppoe-wan down 0x0"},
      {"carrier but down, every other flag too",
       NetlinkBuilder(1).Link(12, "pppoe-wan", ~kLinkUp).Take(), "12 pppoe-wan down 0xfffffffe"},
      {"no such device", NetlinkBuilder(1).Error(ENODEV).Take(), "none"},
      {"another error", NetlinkBuilder(1).Error(EPERM).Take(), "error: Operation not permitted"},
      {"an error that is no errno", NetlinkBuilder(1).Message(NLMSG_ERROR, Int(INT_MIN)).Take(),
       "error: malformed"},
      {"a positive error", NetlinkBuilder(1).Message(NLMSG_ERROR, Int(ENODEV)).Take(),
       "error: malformed"},
      {"an acknowledgement", NetlinkBuilder(1).Error(0).Take(), "error: acknowledgement"},
      {"another message", NetlinkBuilder(1).Done().Take(), "error: instead of the link"},
      {"empty", "", "error: empty"},
      {"ifinfomsg cut", short_info, "error: malformed"},
      {"an attribute past the end", long_attribute, "error: runs past"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = ParseLinkReply(c.reply);
    std::string got;
    // The result has two layers: the outer one fails on an error, and the inner optional is empty
    // when the kernel knows no such device. The outer must be tested first, since looking inside a
    // failed result is not allowed.
    if (!link) {
      got = "error: " + link.error().text;
    } else if (!link->has_value()) {
      got = "none";
    } else {
      // The longest text is " 0x" with eight digits and the closing NUL, 12 bytes, so 16 are
      // enough for any 32-bit value.
      char flags[16];
      std::snprintf(flags, sizeof flags, " 0x%x", (*link)->flags);
      got = std::to_string((*link)->index) + " " + (*link)->name +
            ((*link)->up ? " up" : " down") + flags;
    }
    if (c.want.starts_with("error: ")) {
      // "error: " is 7 characters long, so the rest of `want` is the part to look for in the
      // parser's text. Links and "none" are compared whole.
      EXPECT_TRUE(got.starts_with("error: ") && got.find(c.want.substr(7)) != std::string::npos)
          << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Events: RTM_NEWADDR and RTM_DELADDR of either family, RTM_NEWLINK and
// RTM_DELLINK of the interface itself, each message read alone; other
// messages and malformed ones passed over.
TEST(NetlinkTest, Events) {
  auto bytes = [](const auto& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  };
  // A complete ifaddrmsg whose family is neither IPv4 nor IPv6, so the family is the only reason
  // to pass it over.
  ifaddrmsg packet{};
  packet.ifa_family = AF_PACKET;
  packet.ifa_index = 9;
  // A fixed part with no attributes behind it, which is well formed: the event must come out with
  // an empty name and not be dropped.
  ifinfomsg nameless{};
  nameless.ifi_family = AF_UNSPEC;
  nameless.ifi_index = 11;
  nameless.ifi_flags = kLinkUp;
  // These three messages keep a correct nlmsg_len and have only an attribute's length spoiled. The
  // reader can therefore still find the next message, which the joined run further down depends
  // on.
  std::string bad_address_attribute = NetlinkBuilder().Address(8, {"192.0.2.8"}).Take();
  Patch<uint16_t>(bad_address_attribute, kFirstAddressAttribute, 100);
  std::string bad_link_attribute = NetlinkBuilder().Link(8, "wan0", kLinkWithCarrier).Take();
  Patch<uint16_t>(bad_link_attribute, kFirstLinkAttribute, 100);
  std::string short_link_attribute = NetlinkBuilder().Link(8, "wan0", kLinkWithCarrier).Take();
  Patch<uint16_t>(short_link_attribute, kFirstLinkAttribute, 2);
  // Interface 8, wan0, with the link flags `flags`.
  auto wan0 = [](uint32_t flags, bool gone = false) {
    return AddressEvent{.index = 8, .link = true, .name = "wan0", .flags = flags, .gone = gone};
  };
  struct Case {
    const char* what;
    std::string datagram;
    // Empty when the message must be passed over. The parser returns no error for events, so
    // dropping a message is all that shows.
    std::vector<AddressEvent> want;
  };
  const Case cases[] = {
      {"a new IPv4 address", NetlinkBuilder().Address(2, {"192.0.2.1"}).Take(), {{false, 2}}},
      {"an IPv6 address gone", NetlinkBuilder().Address(3, {"2001:db8::1"}, RTM_DELADDR).Take(),
       {{.ipv6 = true, .index = 3, .gone = true}}},
      {"a link up", NetlinkBuilder().Link(8, "wan0", kLinkWithCarrier).Take(),
       {wan0(kLinkWithCarrier)}},
      {"a link up without carrier", NetlinkBuilder().Link(8, "wan0", kLinkUp).Take(),
       {wan0(kLinkUp)}},
      {"a link down", NetlinkBuilder().Link(8, "wan0", 0).Take(), {wan0(0)}},
      {"a link with every flag", NetlinkBuilder().Link(8, "wan0", 0xffffffff).Take(),
       {wan0(0xffffffff)}},
      {"a link gone", NetlinkBuilder().Link(8, "wan0", 0, RTM_DELLINK).Take(), {wan0(0, true)}},
      {"a link without a name", NetlinkBuilder().Message(RTM_NEWLINK, bytes(nameless)).Take(),
       {{.index = 11, .link = true, .flags = kLinkUp}}},
      {"a bridge's message about its port",
       NetlinkBuilder().Link(8, "wan0", kLinkWithCarrier, RTM_NEWLINK, AF_BRIDGE).Take(), {}},
      {"ifinfomsg cut", NetlinkBuilder().Message(RTM_NEWLINK, bytes(nameless).substr(0, 8)).Take(),
       {}},
      {"a link attribute past its message", bad_link_attribute, {}},
      {"a link attribute shorter than its header", short_link_attribute, {}},
      {"ifaddrmsg cut", NetlinkBuilder().Message(RTM_NEWADDR, std::string(4, '\0')).Take(), {}},
      {"an address of another family", NetlinkBuilder().Message(RTM_DELADDR, bytes(packet)).Take(),
       {}},
      {"an address attribute past its message", bad_address_attribute, {}},
      {"a route", NetlinkBuilder().Message(RTM_NEWROUTE, std::string(12, '\0')).Take(), {}},
      {"an acknowledgement", NetlinkBuilder().Error(0).Take(), {}},
      {"nothing", "", {}},
      {"less than a header", "abc", {}},
  };
  std::string all;
  std::vector<AddressEvent> all_want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseAddressEvents(c.datagram), c.want);
    // Messages begin on 4-byte boundaries. Joining "abc" would shift whatever follows it off that
    // boundary, so datagrams of such a size are tested alone. The empty datagram passes the check
    // and adds nothing.
    if (c.datagram.size() % NLMSG_ALIGNTO == 0) {
      all += c.datagram;
      all_want.insert(all_want.end(), c.want.begin(), c.want.end());
    }
  }
  // All of them in a row, as several datagrams: in order, each malformed
  // message passed over without losing the ones after it.
  EXPECT_EQ(ParseAddressEvents(all), all_want);

  // A length that does not fit ends the reading; what came before counts.
  std::string broken =
      NetlinkBuilder().Address(6, {"192.0.2.6"}).Link(6, "eth6", kLinkWithCarrier).Take();
  std::string tail = NetlinkBuilder().Address(7, {"192.0.2.7"}).Take();
  // The claimed 4096 bytes are far more than the message has, so where a next one would begin
  // cannot be known. The address on interface 7 must be missing from the result, while the two
  // events before it stay.
  Patch<uint32_t>(tail, 0, 4096);
  EXPECT_EQ(ParseAddressEvents(broken + tail),
            (std::vector<AddressEvent>{
                {false, 6}, {.index = 6, .link = true, .name = "eth6", .flags = kLinkWithCarrier}}));
}

// The requests as the kernel reads them: whole lengths, the right type and
// flags, the sequence number, the name NUL-terminated.
TEST(NetlinkTest, Requests) {
  const std::string link = LinkRequest("wan0", 41);
  nlmsghdr h;
  // The size is checked before the copy, as memcpy would read past the end of a shorter request.
  ASSERT_GE(link.size(), sizeof h);
  std::memcpy(&h, link.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, link.size());
  // Two fixed parts of 16 bytes and a 9-byte name attribute make 41, which padding brings to 44.
  // Together with the line above this means nlmsg_len counts the padding.
  EXPECT_EQ(link.size() % 4, 0u);
  EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
  // Compared for equality, so that NLM_F_DUMP is known to be absent: with it the kernel would list
  // links instead of answering for the one named.
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(h.nlmsg_seq, 41u);
  rtattr attr;
  ASSERT_GE(link.size(), kFirstLinkAttribute + sizeof attr);
  std::memcpy(&attr, link.data() + kFirstLinkAttribute, sizeof attr);
  EXPECT_EQ(attr.rta_type, IFLA_IFNAME);
  // rta_len includes the attribute's header, which is taken off to get the name. The expected
  // string is given its length of 5, since built from the literal alone it would stop at the NUL
  // and miss the terminator.
  EXPECT_EQ(link.substr(kFirstLinkAttribute + sizeof attr, attr.rta_len - sizeof attr),
            std::string("wan0\0", 5));

  for (const bool ipv6 : {false, true}) {
    const std::string dump = AddressDumpRequest(ipv6, 17, 42);
    // Exactly 24 bytes, the header and ifaddrmsg, so the request carries no attributes. As an
    // ASSERT it also guards the two copies below.
    ASSERT_EQ(dump.size(), NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)));
    std::memcpy(&h, dump.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, dump.size());
    EXPECT_EQ(h.nlmsg_type, RTM_GETADDR);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(h.nlmsg_seq, 42u);
    ifaddrmsg m;
    std::memcpy(&m, dump.data() + NLMSG_HDRLEN, sizeof m);
    EXPECT_EQ(m.ifa_family, ipv6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(m.ifa_index, 17u);
    // Strict checking refuses a dump whose other fields are set.
    EXPECT_EQ(m.ifa_prefixlen | m.ifa_flags | m.ifa_scope, 0);
  }
}

// Gives each test its own fake kernel with three links and addresses of both families. GoogleTest
// builds the fixture anew for every test, so a link removed or a failure set in one does not reach
// the next.
class ReadInterfaceTest : public ::testing::Test {
 protected:
  ReadInterfaceTest() {
    nl_.SetLink("lo", 1);
    nl_.SetLink("eth0", 2, true);
    nl_.SetLink("eth1", 3, false);
    nl_.SetAddresses("lo", {{"127.0.0.1"}, {"::1"}});
    // The families are mixed on purpose: a read for either one must return two of these four, in
    // this order.
    nl_.SetAddresses("eth0", {{"192.168.1.2"},
                              {.address = "2001:db8::2", .preferred = 100},
                              {"203.0.113.2"},
                              {"fe80::2"}});
    nl_.SetAddresses("eth1", {{"198.51.100.3"}, {"2001:db8::3"}});
  }
  FakeRtnetlink nl_;
};

TEST_F(ReadInterfaceTest, TheLinkThenItsAddressesOfTheFamily) {
  const auto v4 = ReadInterface(nl_, "eth0", false);
  ASSERT_TRUE(v4.has_value()) << v4.error().text;
  EXPECT_EQ(v4->link, (InterfaceLink{2, "eth0", true, kLinkWithCarrier}));
  std::vector<IpAddress> addresses;
  for (const auto& a : v4->addresses) addresses.push_back(a.address);
  EXPECT_EQ(Texts(addresses), (std::vector<std::string>{"192.168.1.2", "203.0.113.2"}));
  // The 2 in the second query is the index from the link's reply, so the link has to be read
  // first. Taking the queries also clears them, which is why the later check lists the IPv6 ones
  // alone.
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link eth0", "addresses ipv4 2"}));

  const auto v6 = ReadInterface(nl_, "eth0", true);
  ASSERT_TRUE(v6.has_value()) << v6.error().text;
  ASSERT_EQ(v6->addresses.size(), 2u);
  // Only the preferred lifetime was set for this address, so the valid one comes back as kForever.
  EXPECT_EQ(v6->addresses[0],
            (InterfaceAddress{*ParseIp("2001:db8::2"), true, 2, 0, 100, kForever}));
  // fe80::2 has no lifetime set and so counts as preferred forever, but it lies outside 2000::/3;
  // the address with 100 seconds is picked.
  EXPECT_EQ(Text(PickIpv6(v6->addresses)), "2001:db8::2");
  EXPECT_EQ(nl_.TakeQueries(), (std::vector<std::string>{"link eth0", "addresses ipv6 2"}));

  // A link that is down has its addresses read all the same.
  const auto down = ReadInterface(nl_, "eth1", true);
  ASSERT_TRUE(down.has_value()) << down.error().text;
  EXPECT_EQ(down->link, (InterfaceLink{3, "eth1", false, 0}));
  ASSERT_EQ(down->addresses.size(), 1u);
  EXPECT_EQ(CanonicalIp(down->addresses[0].address), "2001:db8::3");
}

// A missing interface is a successful answer with an empty link, not an error. There is no index
// to ask addresses for, so exactly one query may be sent.
TEST_F(ReadInterfaceTest, NoSuchLinkAsksNoMore) {
  const auto state = ReadInterface(nl_, "wan0", false);
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_FALSE(state->link.has_value());
  EXPECT_TRUE(state->addresses.empty());
  EXPECT_EQ(nl_.TakeQueries(), std::vector<std::string>{"link wan0"});

  // eth0 had addresses before it was removed; the read must still succeed and report no link.
  nl_.RemoveLink("eth0");
  const auto removed = ReadInterface(nl_, "eth0", true);
  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_FALSE(removed->link.has_value());
}

TEST_F(ReadInterfaceTest, FailedQueriesFail) {
  nl_.FailQueries("netlink: socket: Too many open files");
  const auto state = ReadInterface(nl_, "eth0", false);
  ASSERT_FALSE(state.has_value());
  // The text must come through unchanged, with nothing put before or after it by ReadInterface.
  EXPECT_EQ(state.error().text, "netlink: socket: Too many open files");
  // The link query failed, so no address query may follow it.
  EXPECT_EQ(nl_.queries(), 1u);

  nl_.FailQueries(std::nullopt);
  EXPECT_TRUE(ReadInterface(nl_, "eth0", false).has_value());
  // The count runs on from the failed read: one query there and two for the read that succeeds,
  // the link and its addresses.
  EXPECT_EQ(nl_.queries(), 3u);
}

}  // namespace
}  // namespace vexal
