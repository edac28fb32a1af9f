#include "vexal/service.h"

#include <chrono>
#include <utility>

namespace vexal {

Service::Service(Updater& updater, ServiceManager& manager, Logger& logger, Clock& clock,
                 Reloading reloading)
    : updater_(updater),
      manager_(manager),
      logger_(logger),
      clock_(clock),
      reloading_(std::move(reloading)) {}

void Service::status() { manager_.Notify(StatusMessage(updater_.Status())); }

void Service::Cycle() {
  updater_.UpdateRecords();
  status();
}

void Service::Pass(FamilySet families) {
  updater_.Update(families, Trigger::kEvent);
  status();
}

void Service::Force() {
  updater_.Forget();
  Cycle();
}

void Service::Reload() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      clock_.Now().time_since_epoch());
  manager_.Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()));
  Result<Config> config = reloading_.read_config();
  if (!config || config->Empty()) {
    logger_.Print(kReloadFailedLine);
    manager_.Notify("READY=1");
    return;
  }
  for (const std::string& notice : config->Notices) logger_.Print(notice);
  std::vector<Family> families = reloading_.make_families(*config);
  updater_.Reload(*config, std::move(families), reloading_.make_client(config->Account));
  if (reloading_.notifications) updater_.SetNotificationSink(reloading_.notifications(*config));
  if (reloading_.reloaded) reloading_.reloaded();
  manager_.Notify("READY=1");
  Cycle();
}

}  // namespace vexal
