// Fuzz target: the readers of the kernel's routing messages. The input is
// a reply or a run of event datagrams, in the host's byte order. The
// address dump is read for the family and interface of the first message's
// ifaddrmsg (bytes 16 and 20..23), so that a real dump is read as asked.
//
// Checked on every input: no reader reads past the end or fails in another
// way than by its result (the sanitizers see to that); every address a dump
// yields is of the family and interface asked for, an IPv4 one stored as
// IPv4-mapped; the IPv4 pick is public and everything passed over is not;
// the IPv6 pick is global unicast and one of the usable addresses; there
// are never more events than whole message headers in the input; only a
// link event has a name, which holds no NUL, or flags, and no link event
// has a family.
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/netlink.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "netlink_fuzz: %s\n", what);
  std::abort();
}

void CheckDump(std::string_view input, bool ipv6, uint32_t index) {
  const auto addresses = vexal::ParseAddressDump(input, ipv6, index);
  if (!addresses) return;
  for (const vexal::InterfaceAddress& a : *addresses) {
    if (a.ipv6 != ipv6 || a.index != index) Die("an address of another family or interface");
    if (!ipv6 && !vexal::IsIpv4Mapped(a.address)) Die("an IPv4 address not stored IPv4-mapped");
  }
  const vexal::Picked v4 = vexal::PickIpv4(*addresses);
  if (v4.address && !vexal::IsPublicIpv4(*v4.address)) Die("a private IPv4 address picked");
  for (const auto& a : v4.passed_over) {
    if (vexal::IsPublicIpv4(a)) Die("a public IPv4 address passed over");
  }
  if (const auto v6 = vexal::PickIpv6(*addresses)) {
    if (!vexal::IsGlobalUnicastIpv6(*v6)) Die("an IPv6 address outside 2000::/3 picked");
    const bool usable = std::any_of(addresses->begin(), addresses->end(), [&](const auto& a) {
      return a.ipv6 && a.address == *v6 && a.preferred != 0 &&
             (a.flags & (vexal::kAddrTemporary | vexal::kAddrDeprecated | vexal::kAddrTentative |
                         vexal::kAddrDadFailed)) == 0;
    });
    if (!usable) Die("an unusable IPv6 address picked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vexal::ParseLinkReply(input);
  const std::vector<vexal::AddressEvent> events = vexal::ParseAddressEvents(input);
  if (events.size() > size / NLMSG_HDRLEN) Die("more events than messages");
  for (const vexal::AddressEvent& e : events) {
    if (!e.link && !e.name.empty()) Die("an address event with a name");
    if (!e.link && e.flags != 0) Die("an address event with link flags");
    if (e.link && e.ipv6) Die("a link event with a family");
    if (e.name.find('\0') != std::string::npos) Die("a name with a NUL in it");
  }
  uint32_t index = 0;
  if (size >= 24) std::memcpy(&index, data + 20, sizeof index);
  const bool ipv6 = size > 16 && data[16] == AF_INET6;
  CheckDump(input, ipv6, index);
  CheckDump(input, !ipv6, index);
  return 0;
}
