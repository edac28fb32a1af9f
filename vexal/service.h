// What the running program does, apart from when: the work of a cycle, of
// an address event's pass and of each signal's cycle (check now, force,
// re-read the configuration), and what it tells the service manager about
// them. The schedule (vexal/schedule.h) decides when each runs.
#ifndef VEXAL_SERVICE_H_
#define VEXAL_SERVICE_H_

#include <functional>
#include <string>
#include <vector>

#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/error.h"
#include "vexal/logger.h"
#include "vexal/notification.h"
#include "vexal/notify.h"
#include "vexal/source.h"

namespace vexal {

// The line of a re-read that leaves the configuration as it was: "reading
// the configuration file again failed; going on with the old one".
inline constexpr char kReloadFailedLine[] = "重新读取配置文件失败，继续使用原来的配置\n";

// Thread-safe: each call may run on a cycle thread of its own, several at
// once.
class Service {
 public:
  // What a re-read needs from the composition root.
  struct Reloading {
    // Reads the configuration file again: the same path, as at start.
    std::function<Result<Config>()> read_config;
    // Where each family's address comes from under `config`, as at start.
    std::function<std::vector<Family>(const Config&)> make_families;
    // The provider client for an account (credentials and endpoint): the
    // one in use again for the same account (KeptClients), or null to keep
    // the one in use.
    std::function<std::shared_ptr<Provider>(const ProviderConfig& account)> make_client;
    // Called after each re-read that took effect, before its cycle; may be
    // empty.
    std::function<void()> reloaded;
    // Where the events of the passes under `config` go: the sink of its
    // notification targets, null when it has none. Must outlive the
    // passes that use it. May be empty: the re-reads leave the updater's
    // sink as it is.
    std::function<NotificationSink*(const Config&)> notifications = {};
  };

  // `updater`, `manager`, `logger` and `clock` (the monotonic clock whose
  // time RELOADING=1 carries) must outlive the service.
  Service(Updater& updater, ServiceManager& manager, Logger& logger, Clock& clock,
          Reloading reloading);

  // A cycle (Updater::UpdateRecords), then the status line
  // (STATUS=..., see StatusMessage) to the manager.
  void Cycle();

  // An address event's pass over the groups `families` (Trigger::kEvent),
  // then the
  // status line.
  void Pass(FamilySet families);

  // SIGUSR1: forgets what was published and every back-off
  // (Updater::Forget), then Cycle(): every host is listed again and brought
  // to its value. A hold of the client stays in force.
  void Force();

  // SIGHUP: tells the manager RELOADING=1 (with MONOTONIC_USEC=), reads the
  // configuration again and, when it can be used (read without an error,
  // with credentials and a host), writes its notices, goes on with it
  // (Updater::Reload, then Updater::SetNotificationSink with its
  // `notifications`), calls `reloaded`, tells the manager READY=1 and
  // runs Cycle(). Otherwise writes kReloadFailedLine, tells the manager
  // READY=1 and goes on as before, without a cycle.
  void Reload();

 private:
  void status();

  Updater& updater_;
  ServiceManager& manager_;
  Logger& logger_;
  Clock& clock_;
  const Reloading reloading_;
};

}  // namespace vexal

#endif  // VEXAL_SERVICE_H_
