// The service manager that runs vexal, as far as vexal talks to it: the
// readiness and watchdog notifications of systemd (sd_notify(3)), spoken
// directly over a datagram socket so that nothing links libsystemd, and the
// one-line status shown by `systemctl status`. Under a manager that offers
// no socket (procd, a shell, a test) all of it does nothing.
#ifndef VEXAL_NOTIFY_H_
#define VEXAL_NOTIFY_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexal/error.h"

namespace vexal {

// The manager that started the process.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Sends `state`: one or more "NAME=value" assignments separated by "\n"
  // ("READY=1", "RELOADING=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...";
  // see StatusMessage), as one message. Never blocks and never fails: a
  // message the manager does not take (its socket full or gone) is lost,
  // and the next one is sent as usual. An empty state sends nothing.
  // Thread-safe.
  virtual void Notify(std::string_view state) = 0;

  // The watchdog's interval: the manager counts the service as hung when
  // no "WATCHDOG=1" has come for that long, so send one at half of it.
  // nullopt when the manager keeps no watchdog on this process.
  virtual std::optional<std::chrono::microseconds> WatchdogInterval() const = 0;
};

// The variables a manager hands its service; nullopt for one not set.
struct ServiceManagerEnvironment {
  std::optional<std::string> notify_socket;  // NOTIFY_SOCKET
  std::optional<std::string> watchdog_usec;  // WATCHDOG_USEC
  std::optional<std::string> watchdog_pid;   // WATCHDOG_PID
};

// The manager `env` describes, for the process `self`:
//
// - NOTIFY_SOCKET not set, or empty: a manager that does nothing (as
//   NewNullServiceManager), without a watchdog whatever the other two say.
// - NOTIFY_SOCKET an absolute path ("/run/systemd/notify"), or "@name" for
//   the abstract socket name "\0name": each Notify is one datagram sent to
//   that address from a socket of its own (AF_UNIX, SOCK_DGRAM,
//   close-on-exec, non-blocking; MSG_NOSIGNAL), made here and kept.
// - Anything else fails, and so does an address too long for sockaddr_un
//   (a path of 108 bytes or more, a name of 108 or more after the "@"), or
//   a socket that cannot be made. The error's text is one log line saying
//   why; nothing is kept open then.
//
// The watchdog (WatchdogInterval) is WATCHDOG_USEC microseconds when that
// is a positive decimal number without sign or blanks that fits 64 bits,
// and WATCHDOG_PID, if set, is `self` in decimal; otherwise nullopt (the
// watchdog then belongs to another process, or is off).
Result<std::unique_ptr<ServiceManager>> NewServiceManager(const ServiceManagerEnvironment& env,
                                                          pid_t self);

// NewServiceManager on the process's own environment and getpid(). Reads
// the environment; call it before other threads might change it.
Result<std::unique_ptr<ServiceManager>> NewServiceManagerFromEnvironment();

// A manager that sends nothing and has no watchdog.
std::unique_ptr<ServiceManager> NewNullServiceManager();

// What the status line says.
struct ServiceStatus {
  // The last public address of each family; nullopt before the first one,
  // and for a family without hosts.
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  size_t published = 0;  // hosts whose record holds their family's address
  size_t failing = 0;    // hosts whose last try failed
  // While DNSPod's refusal pauses the requests: how long the pause still
  // lasts.
  std::optional<std::chrono::seconds> hold_left;
};

// "STATUS=" and one line (no line break; every control byte of the
// addresses becomes a blank), in the log's words:
//
//   STATUS=公网IPv4：198.51.100.7，公网IPv6：2001:db8::7；域名记录：3个最新，1个失败
//
// ("public IPv4: ..., public IPv6: ...; domain records: 3 up to date, 1
// failed"). An address not known yet is left out; with neither known the
// first part is "公网IP：尚未取得" (public IP: not yet known). While a pause
// is on, "；DNSPod暂停请求，还剩<M>分钟" follows (requests to DNSPod paused,
// M minutes left), the minutes rounded up, at least 1.
std::string StatusMessage(const ServiceStatus& status);

}  // namespace vexal

#endif  // VEXAL_NOTIFY_H_
