// The kernel's routing socket (rtnetlink, NETLINK_ROUTE): the requests
// vexal sends, the replies and events it reads, and the rules that pick an
// interface's public address. Everything here but NewKernelRtnetlink works
// on bytes, so that it runs on the double of testing/doubles.h.
//
// Messages are in the host's byte order, as the kernel speaks them; every
// length and attribute is checked before it is read, and a malformed
// message is an error (a reply) or passed over (an event), never read past
// its end.
#ifndef VEXAL_NETLINK_H_
#define VEXAL_NETLINK_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"
#include "vexal/iptext.h"

namespace vexal {

// A lifetime the kernel lists as never ending (INFINITY_LIFE_TIME).
inline constexpr uint32_t kForever = 0xffffffff;

// The address flags vexal reads (linux/if_addr.h, IFA_F_*).
inline constexpr uint32_t kAddrTemporary = 0x01;
inline constexpr uint32_t kAddrDadFailed = 0x08;
inline constexpr uint32_t kAddrDeprecated = 0x20;
inline constexpr uint32_t kAddrTentative = 0x40;

// The link flags vexal reads (linux/if.h, IFF_*): the link is up (set by
// `ip link set up`), operational (RFC 2863 OPER_UP: up, with carrier and
// not dormant, as a wireless link before it associates is), and has
// carrier.
inline constexpr uint32_t kLinkUp = 0x1;
inline constexpr uint32_t kLinkRunning = 0x40;
inline constexpr uint32_t kLinkLowerUp = 0x10000;

// One interface as RTM_NEWLINK describes it.
struct InterfaceLink {
  uint32_t index = 0;  // ifi_index
  std::string name;    // IFLA_IFNAME
  bool up = false;     // IFF_UP in ifi_flags
  uint32_t flags = 0;  // ifi_flags, all of them
  bool operator==(const InterfaceLink&) const = default;
};

// One address of an interface as RTM_NEWADDR lists it.
struct InterfaceAddress {
  // IFA_LOCAL when the message has it, else IFA_ADDRESS: on a
  // point-to-point link (PPPoE) IFA_ADDRESS is the peer's address.
  IpAddress address;
  bool ipv6 = false;   // ifa_family is AF_INET6
  uint32_t index = 0;  // ifa_index
  // IFA_FLAGS (32 bits) when the message has it, else ifa_flags.
  uint32_t flags = 0;
  // IFA_CACHEINFO's preferred and valid lifetimes in seconds; kForever
  // when the message has no IFA_CACHEINFO.
  uint32_t preferred = kForever;
  uint32_t valid = kForever;
  bool operator==(const InterfaceAddress&) const = default;
};

// The request for the link named `name` (RTM_GETLINK, not a dump, with
// IFLA_IFNAME), with sequence number `seq`.
std::string LinkRequest(std::string_view name, uint32_t seq);

// The request for every address of one family (RTM_GETADDR, NLM_F_DUMP),
// asking the kernel to keep to interface `index` (honoured by kernels with
// strict checking; ParseAddressDump filters in any case).
std::string AddressDumpRequest(bool ipv6, uint32_t index, uint32_t seq);

// The link in the reply to LinkRequest: nullopt when the kernel answers
// that there is no such device (NLMSG_ERROR with ENODEV); fails on any
// other error or a malformed reply.
Result<std::optional<InterfaceLink>> ParseLinkReply(std::string_view reply);

// The addresses of interface `index` and of the family asked for in the
// reply to AddressDumpRequest, in the kernel's order, up to NLMSG_DONE.
// Messages of other interfaces or families are passed over. Fails on an
// NLMSG_ERROR or an NLMSG_DONE with an error, a malformed message, a
// reply without NLMSG_DONE, or a dump the kernel marks as interrupted by a
// change (NLM_F_DUMP_INTR: ask again).
Result<std::vector<InterfaceAddress>> ParseAddressDump(std::string_view reply,
                                                       bool ipv6,
                                                       uint32_t index);

// One event of interface `index`: an address of it came, changed or went,
// or (`link`) the interface itself came, changed (up, down, renamed) or
// went. IPv4 announces no address when a link that holds one comes up or
// goes down, so only the link's own event tells of it. The kernel also
// sends link events that change nothing a watcher cares for (a wireless
// link's scans, statistics): `flags` tells them apart.
struct AddressEvent {
  bool ipv6 = false;  // an address event's family; false for a link event
  uint32_t index = 0;
  bool link = false;
  // A link event's IFLA_IFNAME (its new name after a rename); "" when the
  // message has none, and for an address event.
  std::string name{};
  uint32_t flags = 0;  // a link event's ifi_flags; 0 for an address event
  bool gone = false;   // RTM_DELADDR or RTM_DELLINK
  bool operator==(const AddressEvent&) const = default;
};

// The events in `datagrams` (one or more whole netlink datagrams as
// received), in order: RTM_NEWADDR and RTM_DELADDR of IPv4 and IPv6
// (ifaddrmsg), and RTM_NEWLINK and RTM_DELLINK of the interface itself
// (ifinfomsg of family AF_UNSPEC; a bridge's messages about its ports, of
// family AF_BRIDGE, are not the port's link). Other messages and malformed
// ones (a fixed part cut short, an attribute that runs past its message)
// are passed over: events are hints, never trusted further. A message
// whose length does not fit ends the reading, since where the next one
// begins is then unknown.
std::vector<AddressEvent> ParseAddressEvents(std::string_view datagrams);

// The one seam to the kernel's routing socket. The real one is
// NewKernelRtnetlink(); tests use testing_support::FakeRtnetlink.
class Rtnetlink {
 public:
  virtual ~Rtnetlink() = default;

  // Sends `request` and returns the whole reply: for a dump every message up
  // to and including NLMSG_DONE, otherwise the one answer (the message or
  // NLMSG_ERROR). Bounded in time (a second) and size (kMaxNetlinkReply);
  // thread-safe: each call is an exchange of its own.
  virtual Result<std::string> Query(std::string_view request) = 0;

  // The kernel's address and link events (the IPv4 and IPv6 address
  // groups and the link group).
  struct Events {
    std::string datagrams;  // whole datagrams, as ParseAddressEvents reads
    // The kernel dropped events (ENOBUFS): anything may have changed.
    bool overflow = false;
  };
  // Waits for events: until at least one datagram has come (without a
  // timeout), or until `timeout` has passed (then `datagrams` may be empty).
  // Returns what came, one datagram of the kernel's at most: never reads on
  // once it has one (a datagram from anyone but the kernel is dropped). A
  // datagram larger than the buffer counts as an overflow. Subscribes on
  // the first call unless Subscribe has. Called by one thread only
  // (Query may run on others meanwhile); fails when the subscription or a
  // read fails in any way but an overflow.
  virtual Result<Events> WaitEvents(
      std::optional<std::chrono::milliseconds> timeout) = 0;

  // Subscribes to the events now, unless subscribed already: every event
  // from then on waits for WaitEvents. Called by the thread that calls
  // WaitEvents, or before that thread starts; fails when the subscription
  // fails.
  virtual Status Subscribe() = 0;
};

// The largest reply Query takes.
inline constexpr size_t kMaxNetlinkReply = 1024 * 1024;

// The real socket. The event subscription is made only when WaitEvents is
// first called, so a process that reads interfaces and watches nothing
// holds no subscription.
std::unique_ptr<Rtnetlink> NewKernelRtnetlink();

// What the kernel says of interface `name` now, for one family.
struct InterfaceState {
  std::optional<InterfaceLink> link;       // nullopt: no such interface
  std::vector<InterfaceAddress> addresses;  // empty when there is no link
};

// Asks `nl` for the link `name`, then (when there is one) for its addresses
// of the family. Fails with Query's or the parser's error.
Result<InterfaceState> ReadInterface(Rtnetlink& nl, std::string_view name,
                                     bool ipv6);

// The picking rules. IPv4: the first address, in the kernel's order, that
// IsPublicIpv4 accepts; `passed_over` lists the ones before it (or all,
// when none is taken) that it refused. IPv6: among the global unicast
// addresses (2000::/3) that are neither temporary, deprecated (by flag or
// by a preferred lifetime of 0), tentative nor failed in duplicate-address
// detection, the one with the longest preferred lifetime; the first in the
// kernel's order among equals. Each looks only at the addresses of its own
// family (InterfaceAddress::ipv6).
struct Picked {
  std::optional<IpAddress> address;
  std::vector<IpAddress> passed_over;
};
Picked PickIpv4(const std::vector<InterfaceAddress>& addresses);
std::optional<IpAddress> PickIpv6(const std::vector<InterfaceAddress>& addresses);

}  // namespace vexal

#endif  // VEXAL_NETLINK_H_
