#include "vexal/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vexal {
namespace {

// Where each message goes; the socket it leaves from, kept until the end.
class SocketServiceManager final : public ServiceManager {
 public:
  SocketServiceManager(int fd, const sockaddr_un& address, socklen_t length,
                       std::optional<std::chrono::microseconds> watchdog)
      : fd_(fd), address_(address), length_(length), watchdog_(watchdog) {}
  ~SocketServiceManager() override { ::close(fd_); }
  SocketServiceManager(const SocketServiceManager&) = delete;
  SocketServiceManager& operator=(const SocketServiceManager&) = delete;

  void Notify(std::string_view state) override {
    if (state.empty()) return;
    // One datagram, whole or not at all. EAGAIN (the manager's queue is
    // full) and every other failure lose the message; nothing is retried
    // but an interrupted call.
    while (::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_), length_) < 0 &&
           errno == EINTR) {
    }
  }

  std::optional<std::chrono::microseconds> WatchdogInterval() const override {
    return watchdog_;
  }

 private:
  const int fd_;
  const sockaddr_un address_;
  const socklen_t length_;
  const std::optional<std::chrono::microseconds> watchdog_;
};

class NullServiceManager final : public ServiceManager {
 public:
  void Notify(std::string_view) override {}
  std::optional<std::chrono::microseconds> WatchdogInterval() const override {
    return std::nullopt;
  }
};

// A decimal number of digits alone (no sign, no blanks) that fits 64 bits.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::microseconds> WatchdogOf(const ServiceManagerEnvironment& env,
                                                    pid_t self) {
  if (!env.watchdog_usec) return std::nullopt;
  const std::optional<uint64_t> usec = ParseDecimal(*env.watchdog_usec);
  if (!usec || *usec == 0 ||
      *usec > static_cast<uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  if (env.watchdog_pid) {
    const std::optional<uint64_t> pid = ParseDecimal(*env.watchdog_pid);
    if (!pid || self <= 0 || *pid != static_cast<uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

// The tail of every error line: what follows from it.
constexpr std::string_view kNoNotice = "，不向服务管理器报告状态";

std::optional<std::string> FromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> NewServiceManager(const ServiceManagerEnvironment& env,
                                                          pid_t self) {
  if (!env.notify_socket || env.notify_socket->empty()) return NewNullServiceManager();
  const std::string& where = *env.notify_socket;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr size_t kRoom = sizeof address.sun_path;
  socklen_t length = 0;
  if (where.front() == '/') {
    // The path and its terminating NUL.
    if (where.size() >= kRoom) {
      return Fail("NOTIFY_SOCKET的路径过长（" + std::to_string(where.size()) + "字节，最多" +
                  std::to_string(kRoom - 1) + "字节）" + std::string(kNoNotice));
    }
    std::memcpy(address.sun_path, where.data(), where.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() + 1);
  } else if (where.front() == '@' && where.size() > 1) {
    // An abstract name: a NUL, then the name's bytes, no terminator.
    const std::string_view name = std::string_view(where).substr(1);
    if (name.size() >= kRoom) {
      return Fail("NOTIFY_SOCKET的名字过长（" + std::to_string(name.size()) + "字节，最多" +
                  std::to_string(kRoom - 1) + "字节）" + std::string(kNoNotice));
    }
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    return Fail("NOTIFY_SOCKET既不是绝对路径也不是“@”开头的名字" + std::string(kNoNotice));
  }

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail("无法创建通知套接字（" + std::string(std::strerror(errno)) + "）" +
                std::string(kNoNotice));
  }
  return std::make_unique<SocketServiceManager>(fd, address, length, WatchdogOf(env, self));
}

Result<std::unique_ptr<ServiceManager>> NewServiceManagerFromEnvironment() {
  return NewServiceManager(
      {FromEnv("NOTIFY_SOCKET"), FromEnv("WATCHDOG_USEC"), FromEnv("WATCHDOG_PID")}, ::getpid());
}

std::unique_ptr<ServiceManager> NewNullServiceManager() {
  return std::make_unique<NullServiceManager>();
}

std::string StatusMessage(const ServiceStatus& status) {
  std::string line = "STATUS=";
  if (status.ipv4) line += "公网IPv4：" + *status.ipv4;
  if (status.ipv6) line += std::string(status.ipv4 ? "，" : "") + "公网IPv6：" + *status.ipv6;
  if (!status.ipv4 && !status.ipv6) line += "公网IP：尚未取得";
  line += "；域名记录：" + std::to_string(status.published) + "个最新，" +
          std::to_string(status.failing) + "个失败";
  if (status.hold_left) {
    const long long seconds = std::max<long long>(status.hold_left->count(), 0);
    const long long minutes = std::max<long long>((seconds + 59) / 60, 1);
    line += "；DNSPod暂停请求，还剩" + std::to_string(minutes) + "分钟";
  }
  // One line: the manager reads a line break as the start of the next
  // assignment.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace vexal
