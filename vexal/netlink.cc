#include "vexal/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
// For IFF_LOWER_UP, which glibc's net/if.h does not name; after it, so that
// the two agree on the others.
#include <linux/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vexal {
namespace {

// Netlink pads messages and attributes alike to four bytes. Computed in
// size_t, so that a length near 2^32 cannot wrap to a step of 0.
constexpr size_t Align(size_t len) {
  static_assert(NLMSG_ALIGNTO == 4 && RTA_ALIGNTO == 4);
  return (len + 3) & ~size_t{3};
}

constexpr size_t kHeaderLen = NLMSG_ALIGN(sizeof(nlmsghdr));
constexpr size_t kAttrHeaderLen = RTA_ALIGN(sizeof(rtattr));

template <typename T>
T Read(std::string_view bytes) {  // bytes.size() >= sizeof(T), checked by the caller
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

template <typename T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void Pad(std::string& out) { out.resize(Align(out.size()), '\0'); }

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// One message: its header and the bytes after the header, as long as
// nlmsg_len says.
struct Message {
  nlmsghdr header;
  std::string_view payload;
};

// The messages of one or more datagrams, in order. Next() returns nullopt
// at the end, and also at a message whose length does not fit, after
// which malformed() is true: nothing after it can be found again.
class Messages {
 public:
  explicit Messages(std::string_view bytes) : rest_(bytes) {}

  std::optional<Message> Next() {
    if (rest_.empty() || malformed_) return std::nullopt;
    if (rest_.size() < sizeof(nlmsghdr)) return Broken();
    const auto header = Read<nlmsghdr>(rest_);
    if (header.nlmsg_len < kHeaderLen || header.nlmsg_len > rest_.size()) return Broken();
    Message m{header, rest_.substr(kHeaderLen, header.nlmsg_len - kHeaderLen)};
    rest_.remove_prefix(std::min(Align(header.nlmsg_len), rest_.size()));
    return m;
  }
  bool malformed() const { return malformed_; }

 private:
  std::nullopt_t Broken() {
    malformed_ = true;
    return std::nullopt;
  }
  std::string_view rest_;
  bool malformed_ = false;
};

// The attributes (rtattr) of a message, after its fixed part. Next()
// returns false at the end; malformed() tells an attribute whose length
// does not fit from the end.
class Attributes {
 public:
  explicit Attributes(std::string_view bytes) : rest_(bytes) {}

  bool Next(uint16_t& type, std::string_view& value) {
    if (rest_.empty() || malformed_) return false;
    if (rest_.size() < sizeof(rtattr)) return Broken();
    const auto attr = Read<rtattr>(rest_);
    if (attr.rta_len < kAttrHeaderLen || attr.rta_len > rest_.size()) return Broken();
    type = static_cast<uint16_t>(attr.rta_type & NLA_TYPE_MASK);
    value = rest_.substr(kAttrHeaderLen, attr.rta_len - kAttrHeaderLen);
    rest_.remove_prefix(std::min(Align(attr.rta_len), rest_.size()));
    return true;
  }
  bool malformed() const { return malformed_; }

 private:
  bool Broken() {
    malformed_ = true;
    return false;
  }
  std::string_view rest_;
  bool malformed_ = false;
};

// The errno an NLMSG_ERROR or NLMSG_DONE message carries, which the kernel
// writes negated: 0 for success (an acknowledgement, a whole dump). Nullopt
// when the message is too short to hold one or holds no negated errno.
std::optional<int> ErrorOf(const Message& m) {
  if (m.payload.size() < sizeof(int)) return std::nullopt;
  const int negated = Read<int>(m.payload);
  if (negated > 0 || negated < -4095) return std::nullopt;  // MAX_ERRNO
  return -negated;
}

Error KernelError(int err) { return Error{"netlink: the kernel answered: " + ErrnoText(err)}; }

// The attributes after a message's fixed part of `fixed` bytes; nullopt
// when the message is shorter than that.
std::optional<std::string_view> AttributesAfter(std::string_view payload, size_t fixed) {
  if (payload.size() < fixed) return std::nullopt;
  return payload.substr(std::min(Align(fixed), payload.size()));
}

// The address of `family` in an IFA_ADDRESS or IFA_LOCAL attribute.
std::optional<IpAddress> AddressIn(std::string_view value, bool ipv6) {
  IpAddress address;
  if (ipv6) {
    if (value.size() != 16) return std::nullopt;
    std::memcpy(address.bytes.data(), value.data(), 16);
  } else {
    if (value.size() != 4) return std::nullopt;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, value.data(), 4);
  }
  return address;
}

// An RTM_NEWADDR message's address whose ifaddrmsg `header` has been read.
Result<InterfaceAddress> ReadAddress(const ifaddrmsg& header, std::string_view attributes) {
  InterfaceAddress out;
  out.ipv6 = header.ifa_family == AF_INET6;
  out.index = header.ifa_index;
  out.flags = header.ifa_flags;
  std::optional<IpAddress> address, local;
  Attributes attrs(attributes);
  uint16_t type;
  std::string_view value;
  while (attrs.Next(type, value)) {
    switch (type) {
      case IFA_ADDRESS:
      case IFA_LOCAL: {
        auto a = AddressIn(value, out.ipv6);
        if (!a) {
          return Fail("netlink: an address attribute of " + std::to_string(value.size()) +
                      " bytes");
        }
        (type == IFA_ADDRESS ? address : local) = a;
        break;
      }
      case IFA_FLAGS:
        if (value.size() != sizeof(uint32_t)) return Fail("netlink: a malformed IFA_FLAGS");
        out.flags = Read<uint32_t>(value);
        break;
      case IFA_CACHEINFO: {
        if (value.size() < sizeof(ifa_cacheinfo)) return Fail("netlink: a malformed IFA_CACHEINFO");
        const auto info = Read<ifa_cacheinfo>(value);
        out.preferred = info.ifa_prefered;
        out.valid = info.ifa_valid;
        break;
      }
      default:
        break;
    }
  }
  if (attrs.malformed()) return Fail("netlink: an attribute runs past its message");
  if (local) {
    out.address = *local;
  } else if (address) {
    out.address = *address;
  } else {
    return Fail("netlink: an address message without an address");
  }
  return out;
}

Error Malformed() { return Error{"netlink: a malformed message"}; }

// The link an RTM_NEWLINK or RTM_DELLINK message's `payload` describes,
// with the family of its ifinfomsg.
struct LinkMessage {
  InterfaceLink link;
  uint8_t family = 0;
};
Result<LinkMessage> ReadLink(std::string_view payload) {
  const auto attributes = AttributesAfter(payload, sizeof(ifinfomsg));
  if (!attributes) return std::unexpected(Malformed());
  const auto info = Read<ifinfomsg>(payload);
  LinkMessage out;
  out.family = info.ifi_family;
  out.link.index = static_cast<uint32_t>(info.ifi_index);
  out.link.up = (info.ifi_flags & IFF_UP) != 0;
  out.link.flags = info.ifi_flags;
  Attributes attrs(*attributes);
  uint16_t type;
  std::string_view value;
  while (attrs.Next(type, value)) {
    if (type == IFLA_IFNAME) out.link.name = std::string(value.substr(0, value.find('\0')));
  }
  if (attrs.malformed()) return Fail("netlink: an attribute runs past its message");
  return out;
}

}  // namespace

std::string LinkRequest(std::string_view name, uint32_t seq) {
  std::string out;
  nlmsghdr header{};
  header.nlmsg_type = RTM_GETLINK;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = seq;
  Append(out, header);
  Pad(out);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  Append(out, info);
  Pad(out);
  rtattr attr{};
  attr.rta_type = IFLA_IFNAME;
  attr.rta_len = static_cast<unsigned short>(kAttrHeaderLen + name.size() + 1);
  Append(out, attr);
  Pad(out);
  out.append(name);
  out.push_back('\0');
  Pad(out);
  const auto len = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  return out;
}

std::string AddressDumpRequest(bool ipv6, uint32_t index, uint32_t seq) {
  std::string out;
  nlmsghdr header{};
  header.nlmsg_type = RTM_GETADDR;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = seq;
  header.nlmsg_len = static_cast<uint32_t>(kHeaderLen + NLMSG_ALIGN(sizeof(ifaddrmsg)));
  Append(out, header);
  Pad(out);
  ifaddrmsg message{};
  message.ifa_family = ipv6 ? AF_INET6 : AF_INET;
  message.ifa_index = index;
  Append(out, message);
  Pad(out);
  return out;
}

Result<std::optional<InterfaceLink>> ParseLinkReply(std::string_view reply) {
  Messages messages(reply);
  const auto m = messages.Next();
  if (!m) return Fail(reply.empty() ? "netlink: an empty reply" : "netlink: a malformed reply");
  if (m->header.nlmsg_type == NLMSG_ERROR) {
    const auto err = ErrorOf(*m);
    if (!err) return std::unexpected(Malformed());
    if (*err == ENODEV) return std::nullopt;
    if (*err == 0) return Fail("netlink: an acknowledgement instead of the link");
    return std::unexpected(KernelError(*err));
  }
  if (m->header.nlmsg_type != RTM_NEWLINK) {
    return Fail("netlink: a reply of type " + std::to_string(m->header.nlmsg_type) +
                " instead of the link");
  }
  auto read = ReadLink(m->payload);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->link);
}

Result<std::vector<InterfaceAddress>> ParseAddressDump(std::string_view reply, bool ipv6,
                                                       uint32_t index) {
  std::vector<InterfaceAddress> out;
  Messages messages(reply);
  while (const auto m = messages.Next()) {
    if (m->header.nlmsg_flags & NLM_F_DUMP_INTR) {
      return Fail("netlink: the addresses changed while the kernel listed them");
    }
    switch (m->header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's own status, when there is one.
        if (m->payload.empty()) return out;
        const auto err = ErrorOf(*m);
        if (!err) return std::unexpected(Malformed());
        if (*err != 0) return std::unexpected(KernelError(*err));
        return out;
      }
      case NLMSG_ERROR: {
        const auto err = ErrorOf(*m);
        if (!err) return std::unexpected(Malformed());
        if (*err == 0) return Fail("netlink: an acknowledgement instead of the addresses");
        return std::unexpected(KernelError(*err));
      }
      case RTM_NEWADDR: {
        const auto attributes = AttributesAfter(m->payload, sizeof(ifaddrmsg));
        if (!attributes) return std::unexpected(Malformed());
        const auto header = Read<ifaddrmsg>(m->payload);
        if (header.ifa_family != (ipv6 ? AF_INET6 : AF_INET) || header.ifa_index != index) {
          break;
        }
        auto address = ReadAddress(header, *attributes);
        if (!address) return std::unexpected(address.error());
        out.push_back(*address);
        break;
      }
      default:
        break;
    }
  }
  if (messages.malformed()) return Fail("netlink: a message runs past the reply");
  return Fail("netlink: the address list ends without NLMSG_DONE");
}

std::vector<AddressEvent> ParseAddressEvents(std::string_view datagrams) {
  std::vector<AddressEvent> out;
  Messages messages(datagrams);
  while (const auto m = messages.Next()) {
    if (m->header.nlmsg_type == RTM_NEWLINK || m->header.nlmsg_type == RTM_DELLINK) {
      auto read = ReadLink(m->payload);
      if (!read || read->family != AF_UNSPEC) continue;
      out.push_back(AddressEvent{.index = read->link.index,
                                 .link = true,
                                 .name = std::move(read->link.name),
                                 .flags = read->link.flags,
                                 .gone = m->header.nlmsg_type == RTM_DELLINK});
      continue;
    }
    if (m->header.nlmsg_type != RTM_NEWADDR && m->header.nlmsg_type != RTM_DELADDR) continue;
    const auto attributes = AttributesAfter(m->payload, sizeof(ifaddrmsg));
    if (!attributes) continue;
    const auto header = Read<ifaddrmsg>(m->payload);
    if (header.ifa_family != AF_INET && header.ifa_family != AF_INET6) continue;
    Attributes attrs(*attributes);
    uint16_t type;
    std::string_view value;
    while (attrs.Next(type, value)) {
    }
    if (attrs.malformed()) continue;
    out.push_back(AddressEvent{.ipv6 = header.ifa_family == AF_INET6,
                               .index = header.ifa_index,
                               .gone = m->header.nlmsg_type == RTM_DELADDR});
  }
  return out;
}

Result<InterfaceState> ReadInterface(Rtnetlink& nl, std::string_view name, bool ipv6) {
  const auto link_reply = nl.Query(LinkRequest(name, 1));
  if (!link_reply) return std::unexpected(link_reply.error());
  auto link = ParseLinkReply(*link_reply);
  if (!link) return std::unexpected(link.error());
  InterfaceState state;
  state.link = std::move(*link);
  if (!state.link) return state;
  const uint32_t index = state.link->index;
  const auto dump = nl.Query(AddressDumpRequest(ipv6, index, 2));
  if (!dump) return std::unexpected(dump.error());
  auto addresses = ParseAddressDump(*dump, ipv6, index);
  if (!addresses) return std::unexpected(addresses.error());
  state.addresses = std::move(*addresses);
  return state;
}

Picked PickIpv4(const std::vector<InterfaceAddress>& addresses) {
  Picked picked;
  for (const InterfaceAddress& a : addresses) {
    if (a.ipv6) continue;
    if (IsPublicIpv4(a.address)) {
      picked.address = a.address;
      break;
    }
    picked.passed_over.push_back(a.address);
  }
  return picked;
}

std::optional<IpAddress> PickIpv6(const std::vector<InterfaceAddress>& addresses) {
  constexpr uint32_t kUnusable = kAddrTemporary | kAddrDadFailed | kAddrDeprecated | kAddrTentative;
  const InterfaceAddress* best = nullptr;
  for (const InterfaceAddress& a : addresses) {
    if (!a.ipv6 || !IsGlobalUnicastIpv6(a.address)) continue;
    if ((a.flags & kUnusable) != 0 || a.preferred == 0) continue;
    if (best == nullptr || a.preferred > best->preferred) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

static_assert(kLinkUp == IFF_UP && kLinkRunning == IFF_RUNNING && kLinkLowerUp == IFF_LOWER_UP);
static_assert(kAddrTemporary == IFA_F_TEMPORARY && kAddrDadFailed == IFA_F_DADFAILED &&
              kAddrDeprecated == IFA_F_DEPRECATED && kAddrTentative == IFA_F_TENTATIVE);

}  // namespace vexal
