#include "vexal/notify.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexal {
namespace {

using std::chrono::microseconds;

// The descriptors the process has open.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

// A datagram socket standing in for the manager's: bound to a path in a
// directory of its own, or to an abstract name.
class Receiver {
 public:
  enum class Kind { kPath, kAbstract };

  explicit Receiver(Kind kind) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static std::atomic<int> counter{0};
    const std::string unique = std::to_string(getpid()) + "_" + std::to_string(counter++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (kind == Kind::kPath) {
      std::string pattern = testing::TempDir() + "notify_test.XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) return;
      dir_ = pattern;
      path_ = dir_ + "/notify";
      notify_socket_ = path_;
      std::memcpy(address.sun_path, path_.data(), path_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
    } else {
      const std::string name = "vexal/notify_test/" + unique;
      notify_socket_ = "@" + name;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }

  ~Receiver() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  bool bound() const { return bound_; }
  // The value of NOTIFY_SOCKET that names this socket.
  const std::string& notify_socket() const { return notify_socket_; }

  // The datagrams waiting, in order, without waiting for more: a datagram
  // sent to a local socket is there when sendto returns.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  void Close() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string dir_, path_, notify_socket_;
};

std::unique_ptr<ServiceManager> Made(const ServiceManagerEnvironment& env, pid_t self = 4242) {
  auto made = NewServiceManager(env, self);
  EXPECT_TRUE(made.has_value()) << made.error().text;
  return made ? std::move(*made) : nullptr;
}

// Each state arrives whole, as one datagram, at a socket named by a path
// and at one named by an abstract name.
TEST(ServiceManagerTest, StatesArriveAsOneDatagramEach) {
  for (const Receiver::Kind kind : {Receiver::Kind::kPath, Receiver::Kind::kAbstract}) {
    Receiver receiver(kind);
    SCOPED_TRACE("NOTIFY_SOCKET=" + receiver.notify_socket());
    ASSERT_TRUE(receiver.bound()) << std::strerror(errno);
    const auto manager = Made({receiver.notify_socket(), std::nullopt, std::nullopt});
    ASSERT_NE(manager, nullptr);
    manager->Notify("READY=1");
    manager->Notify("");  // nothing
    manager->Notify("STATUS=公网IPv4：192.0.2.1\nWATCHDOG=1");
    EXPECT_EQ(receiver.Received(),
              (std::vector<std::string>{"READY=1", "STATUS=公网IPv4：192.0.2.1\nWATCHDOG=1"}));
  }
}

// No NOTIFY_SOCKET: nothing changes. No socket is made, nothing is sent
// and there is no watchdog, whatever the other variables say.
TEST(ServiceManagerTest, WithoutNotifySocketNothingHappens) {
  for (const std::optional<std::string>& unset : {std::optional<std::string>(),
                                                  std::optional<std::string>("")}) {
    SCOPED_TRACE(unset ? "NOTIFY_SOCKET empty" : "NOTIFY_SOCKET not set");
    const int before = OpenDescriptors();
    const auto manager = Made({unset, "30000000", "4242"});
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
    manager->Notify("READY=1");
    EXPECT_EQ(manager->WatchdogInterval(), std::nullopt);
  }
  const auto null = NewNullServiceManager();
  null->Notify("READY=1");
  EXPECT_EQ(null->WatchdogInterval(), std::nullopt);
}

// An address that sockaddr_un cannot hold, or that is neither a path nor
// a name, fails with a line saying so, and leaves nothing open.
TEST(ServiceManagerTest, UnusableAddressesFailCleanly) {
  constexpr size_t kRoom = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux
  const struct {
    std::string what, value, says;
  } cases[] = {
      {"path of sun_path's size", "/" + std::string(kRoom - 1, 'p'), "路径过长（108字节，最多107字节）"},
      {"path far too long", "/" + std::string(4000, 'p'), "路径过长"},
      {"name of sun_path's size", "@" + std::string(kRoom, 'n'), "名字过长（108字节，最多107字节）"},
      {"relative path", "run/notify", "既不是绝对路径"},
      {"@ alone", "@", "既不是绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = OpenDescriptors();
    const auto made = NewServiceManager({c.value, "30000000", std::nullopt}, 4242);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().text.find("NOTIFY_SOCKET"), std::string::npos) << made.error().text;
    EXPECT_NE(made.error().text.find(c.says), std::string::npos) << made.error().text;
    EXPECT_EQ(made.error().text.find('\n'), std::string::npos) << made.error().text;
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // The longest that fit: a path of 107 bytes, a name of 107 bytes.
  for (const std::string& longest :
       {"/" + std::string(kRoom - 2, 'p'), "@" + std::string(kRoom - 1, 'n')}) {
    SCOPED_TRACE(longest.size());
    EXPECT_TRUE(NewServiceManager({longest, std::nullopt, std::nullopt}, 4242).has_value());
  }
}

// The longest abstract name reaches its receiver byte for byte: the length
// passed with the address covers the whole name and nothing after it.
TEST(ServiceManagerTest, LongestAbstractNameIsReached) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "vexal/notify_test/" + std::to_string(getpid()) + "/";
  name.resize(sizeof address.sun_path - 1, 'n');
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const auto manager = Made({"@" + name, std::nullopt, std::nullopt});
  ASSERT_NE(manager, nullptr);
  manager->Notify("READY=1");
  char buffer[64];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  close(fd);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "READY=1");
}

// A receiver that does not read: its queue fills, yet Notify never blocks;
// the messages that fit arrive, the rest are lost. A receiver that has gone
// loses the message and nothing else happens.
TEST(ServiceManagerTest, NotifyNeverBlocksAndIgnoresFailures) {
  Receiver receiver(Receiver::Kind::kPath);
  ASSERT_TRUE(receiver.bound());
  const auto manager = Made({receiver.notify_socket(), std::nullopt, std::nullopt});
  ASSERT_NE(manager, nullptr);
  constexpr int kSent = 2000;  // far past the queue of a datagram socket
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < kSent; ++i) manager->Notify("WATCHDOG=1");
  });
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Notify blocked on a full socket";
  const auto received = receiver.Received();
  EXPECT_GE(received.size(), 1u);
  EXPECT_LT(received.size(), static_cast<size_t>(kSent));

  receiver.Close();
  manager->Notify("STOPPING=1");  // the socket's path is there, nobody behind it
}

// The watchdog: WATCHDOG_USEC when it is a positive decimal number and
// WATCHDOG_PID, if set, names this process.
TEST(ServiceManagerTest, WatchdogInterval) {
  Receiver receiver(Receiver::Kind::kAbstract);
  ASSERT_TRUE(receiver.bound());
  const struct {
    std::optional<std::string> usec, pid;
    std::optional<microseconds> want;
  } cases[] = {
      {"180000000", std::nullopt, microseconds(180'000'000)},
      {"180000000", "4242", microseconds(180'000'000)},
      {"1", "4242", microseconds(1)},
      {"18446744073709551615", std::nullopt, std::nullopt},  // past the count type
      {"9223372036854775807", std::nullopt, microseconds(9223372036854775807)},
      {"180000000", "4243", std::nullopt},  // another process's watchdog
      {"180000000", "", std::nullopt},
      {"180000000", "04242x", std::nullopt},
      {"180000000", "-4242", std::nullopt},
      {std::nullopt, "4242", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 180000000", std::nullopt, std::nullopt},
      {"+180000000", std::nullopt, std::nullopt},
      {"180000000 ", std::nullopt, std::nullopt},
      {"3min", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("WATCHDOG_USEC=" + c.usec.value_or("(unset)") +
                 " WATCHDOG_PID=" + c.pid.value_or("(unset)"));
    const auto manager = Made({receiver.notify_socket(), c.usec, c.pid}, 4242);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->WatchdogInterval(), c.want);
  }
}

// The environment as the process has it.
TEST(ServiceManagerTest, ReadsTheProcessEnvironment) {
  Receiver receiver(Receiver::Kind::kPath);
  ASSERT_TRUE(receiver.bound());
  setenv("NOTIFY_SOCKET", receiver.notify_socket().c_str(), 1);
  setenv("WATCHDOG_USEC", "60000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  auto made = NewServiceManagerFromEnvironment();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  (*made)->Notify("READY=1");
  EXPECT_EQ(receiver.Received(), std::vector<std::string>{"READY=1"});
  EXPECT_EQ((*made)->WatchdogInterval(), microseconds(60'000'000));
}

TEST(StatusMessageTest, OneLineInTheLogsWords) {
  using std::chrono::seconds;
  const struct {
    ServiceStatus status;
    std::string want;
  } cases[] = {
      {{"198.51.100.7", "2001:db8::7", 3, 1, std::nullopt},
       "STATUS=公网IPv4：198.51.100.7，公网IPv6：2001:db8::7；域名记录：3个最新，1个失败"},
      {{"198.51.100.7", std::nullopt, 2, 0, std::nullopt},
       "STATUS=公网IPv4：198.51.100.7；域名记录：2个最新，0个失败"},
      {{std::nullopt, "2001:db8::7", 0, 1, std::nullopt},
       "STATUS=公网IPv6：2001:db8::7；域名记录：0个最新，1个失败"},
      {{std::nullopt, std::nullopt, 0, 0, std::nullopt},
       "STATUS=公网IP：尚未取得；域名记录：0个最新，0个失败"},
      // The pause's minutes, rounded up, at least one.
      {{"198.51.100.7", std::nullopt, 0, 2, seconds(300)},
       "STATUS=公网IPv4：198.51.100.7；域名记录：0个最新，2个失败；DNSPod暂停请求，还剩5分钟"},
      {{"198.51.100.7", std::nullopt, 0, 2, seconds(301)},
       "STATUS=公网IPv4：198.51.100.7；域名记录：0个最新，2个失败；DNSPod暂停请求，还剩6分钟"},
      {{std::nullopt, std::nullopt, 0, 0, seconds(1)},
       "STATUS=公网IP：尚未取得；域名记录：0个最新，0个失败；DNSPod暂停请求，还剩1分钟"},
      {{std::nullopt, std::nullopt, 0, 0, seconds(0)},
       "STATUS=公网IP：尚未取得；域名记录：0个最新，0个失败；DNSPod暂停请求，还剩1分钟"},
      // Never a second line.
      {{"192.0.2.1\nREADY=1", std::nullopt, 1, 0, std::nullopt},
       "STATUS=公网IPv4：192.0.2.1 READY=1；域名记录：1个最新，0个失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StatusMessage(c.status), c.want);
  }
}

}  // namespace
}  // namespace vexal
