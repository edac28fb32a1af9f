#include "testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

std::unexpected<Error> Errno(const std::string& what) {
  return std::unexpected<Error>(Error{what + ": " + std::strerror(errno)});
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::expected<void, Error> LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    rc = ioctl(fd, SIOCSIFFLAGS, &req);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  if (rc != 0) return Errno("bringing up lo");
  return {};
}

}  // namespace

std::expected<void, Error> EnterPrivateNetwork() {
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) return Errno("unshare(user)");
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return Errno("writing the user namespace's id maps");
    }
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Errno("unshare(net, mount)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making mounts private");
  }
  return LoopbackUp();
}

std::expected<void, Error> BindFile(const std::string& source,
                                    const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errno("bind " + source + " over " + target);
  }
  return {};
}

std::expected<void, Error> Unbind(const std::string& target) {
  if (umount2(target.c_str(), MNT_DETACH) != 0) return Errno("unbind " + target);
  return {};
}

std::expected<void, Error> MapNames(
    const std::string& dir,
    const std::vector<std::pair<std::string, std::string>>& name_to_address) {
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& [name, address] : name_to_address) {
    text += address + " " + name + "\n";
  }
  const std::string path = dir + "/hosts";
  if (!WriteFile(path, text)) return Errno("writing " + path);
  return BindFile(path, kHostsFile);
}

std::expected<void, Error> RunIp(const std::string& args) {
  std::string path;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"}) {
    if (access(candidate, X_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) return std::unexpected(Error{"ip(8) not found; install iproute2"});
  std::vector<std::string> words = {"ip"};
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return Errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    errno = rc;
    return Errno("starting " + path);
  }
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return std::unexpected(Error{"ip " + args + ": " + message});
}

std::expected<void, Error> AddInterface(const std::string& name) {
  const std::string peer = name + "-p";
  if (auto added = RunIp("link add " + name + " type veth peer name " + peer); !added) {
    return added;
  }
  if (auto up = RunIp("link set " + peer + " up"); !up) return up;
  return RunIp("link set " + name + " up");
}

}  // namespace testing_support
