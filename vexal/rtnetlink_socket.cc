// The kernel's routing socket itself: the one part of vexal/netlink.h that
// makes system calls.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "vexal/netlink.h"

namespace vexal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The buffer a datagram is read into: larger than any the kernel sends for
// an address or a link (a dump's datagrams are at most 32 KiB).
constexpr size_t kDatagramBuffer = 64 * 1024;
// How long a Query waits for the whole of its reply.
constexpr milliseconds kQueryTime{1000};

Error SystemError(const char* what, int err) {
  return Error{std::string("netlink: ") + what + ": " + std::generic_category().message(err)};
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Fd> OpenSocket() {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(SystemError("socket", errno));
  return fd;
}

// One datagram read with recvmsg into `buffer` (kDatagramBuffer bytes).
struct Datagram {
  ssize_t len = 0;  // its whole length, even past the buffer (MSG_TRUNC)
  bool truncated = false;
  bool from_kernel = false;
};
ssize_t Receive(int fd, char* buffer, int flags, Datagram& d) {
  sockaddr_nl from{};
  iovec iov{buffer, kDatagramBuffer};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  d.len = n;
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kDatagramBuffer;
  d.from_kernel =
      msg.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
  return n;
}

// Whether `datagram` ends the reply: for a dump, it holds NLMSG_DONE or
// NLMSG_ERROR; otherwise it holds any message. Fails on a message whose
// length does not fit.
Result<bool> EndsReply(std::string_view datagram, bool dump) {
  while (!datagram.empty()) {
    nlmsghdr header;
    if (datagram.size() < sizeof header) return Fail("netlink: a malformed reply");
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) {
      return Fail("netlink: a malformed reply");
    }
    if (!dump || header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
    datagram.remove_prefix(
        std::min<size_t>(NLMSG_ALIGN(size_t{header.nlmsg_len}), datagram.size()));
  }
  return false;
}

class KernelRtnetlink : public Rtnetlink {
 public:
  Result<std::string> Query(std::string_view request) override {
    nlmsghdr header;
    if (request.size() < sizeof header) return Fail("netlink: a request without a header");
    std::memcpy(&header, request.data(), sizeof header);
    const bool dump = (header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;

    auto fd = OpenSocket();
    if (!fd) return std::unexpected(fd.error());
    const int one = 1;
    // Lets the kernel filter a dump by the request's fields; older kernels
    // refuse the option and filter nothing, which the parsers allow for.
    (void)setsockopt(fd->get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(fd->get(), request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected(SystemError("send", errno));
    if (static_cast<size_t>(sent) != request.size()) return Fail("netlink: the request was cut");

    const auto deadline = steady_clock::now() + kQueryTime;
    std::string reply;
    // Not cleared first: only what a datagram writes is read.
    const std::unique_ptr<char[]> buffer(new char[kDatagramBuffer]);
    for (;;) {
      // Each wait is for what is left of the whole second.
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
      if (left.count() <= 0)
        return Fail("netlink: no whole answer from the kernel within a second");
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      if (setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(SystemError("SO_RCVTIMEO", errno));
      }
      Datagram d;
      if (Receive(fd->get(), buffer.get(), 0, d) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Fail("netlink: no whole answer from the kernel within a second");
        }
        return std::unexpected(SystemError("receive", errno));
      }
      if (d.truncated)
        return Fail("netlink: a datagram larger than " + std::to_string(kDatagramBuffer) +
                    " bytes");
      if (!d.from_kernel) continue;
      if (reply.size() + static_cast<size_t>(d.len) > kMaxNetlinkReply) {
        return Fail("netlink: a reply larger than " + std::to_string(kMaxNetlinkReply) + " bytes");
      }
      const std::string_view datagram(buffer.get(), static_cast<size_t>(d.len));
      const auto ends = EndsReply(datagram, dump);
      if (!ends) return std::unexpected(ends.error());
      reply.append(datagram);
      if (*ends) return reply;
    }
  }

  Status Subscribe() override {
    if (events_.get() >= 0) return {};
    auto fd = OpenSocket();
    if (!fd) return std::unexpected(fd.error());
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The link group too: IPv4 says nothing of its addresses when their
    // link comes up or goes down.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(SystemError("subscribe to address and link events", errno));
    }
    events_ = std::move(*fd);
    buffer_.assign(kDatagramBuffer, '\0');
    return {};
  }

  Result<Events> WaitEvents(std::optional<milliseconds> timeout) override {
    if (Status subscribed = Subscribe(); !subscribed) {
      return std::unexpected(std::move(subscribed.error()));
    }
    const bool bounded = timeout.has_value();
    const steady_clock::time_point deadline =
        bounded ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    for (;;) {
      int wait_ms = -1;
      if (bounded) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX));
      }
      pollfd p{events_.get(), POLLIN, 0};
      const int ready = poll(&p, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SystemError("poll", errno));
      }
      if (ready == 0) {
        if (bounded) return Events{};
        continue;
      }
      Datagram d;
      if (Receive(events_.get(), buffer_.data(), MSG_DONTWAIT, d) < 0) {
        // The kernel had to drop events: anything may have changed.
        if (errno == ENOBUFS) return Events{"", true};
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return std::unexpected(SystemError("receive", errno));
        }
        // Nothing after all: wait on.
      } else if (d.truncated) {
        // Lost in part, which is as much as lost.
        return Events{"", true};
      } else if (d.from_kernel) {
        return Events{std::string(buffer_.data(), static_cast<size_t>(d.len)), false};
      }
      if (bounded && steady_clock::now() >= deadline) return Events{};
    }
  }

 private:
  Fd events_;  // the subscribed socket, from the first WaitEvents on
  std::string buffer_;
};

}  // namespace

std::unique_ptr<Rtnetlink> NewKernelRtnetlink() { return std::make_unique<KernelRtnetlink>(); }

}  // namespace vexal
