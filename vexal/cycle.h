// The update cycle: learn the public address and bring every configured
// host's A record to it, one log line per outcome.
#ifndef VEXAL_CYCLE_H_
#define VEXAL_CYCLE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "vexal/config.h"
#include "vexal/dnspod.h"
#include "vexal/http.h"
#include "vexal/logger.h"

namespace vexal {

// The address each configured host was last brought to, by position in
// DomainList; "" until the host's first successful update. Values are only
// ever replaced, never cleared, and are lost with the process. Thread-safe:
// mu_ guards addresses_ and is held only to copy values in or out.
class PublishedAddresses {
 public:
  explicit PublishedAddresses(size_t hosts) : addresses_(hosts) {}

  // A copy of every host's value.
  std::vector<std::string> Copy() const;

  // Sets host number `host` (< the number of hosts) to `address`.
  void Store(size_t host, const std::string& address);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> addresses_;  // guarded by mu_
};

// Runs update cycles over one configuration. One Updater serves the whole
// process and every cycle; cycles may run at the same time, on any threads.
class Updater {
 public:
  // Every reference must outlive the updater. `http` and `echo_url` serve
  // the public-address lookup.
  Updater(DNSPod& client, const Config& config, HttpClient& http,
          std::string echo_url, Logger& logger);

  // One update cycle. Looks up the public address; a failed lookup ends the
  // cycle with no line written. If every host was last brought to that
  // address, writes the unchanged line and stops. Otherwise, in
  // configuration order, passes over the hosts already at the address and
  // calls SetDdnsRecord for each other host, writing its success or failure
  // line and, after a success, recording the address for that host. No
  // lock is held across an exchange or a log write. Never fails as a
  // whole; error texts are never logged.
  void UpdateDnspodRecords();

  // A copy of the per-host published addresses.
  std::vector<std::string> Published() const { return published_.Copy(); }

 private:
  DNSPod& client_;
  const Config& config_;
  HttpClient& http_;
  const std::string echo_url_;
  Logger& logger_;
  PublishedAddresses published_;
};

}  // namespace vexal

#endif  // VEXAL_CYCLE_H_
