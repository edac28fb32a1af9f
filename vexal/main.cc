// The program: start-up, then the composition root. This is the one place
// that picks the real world (the libcurl transport, DNSPod's endpoint, the
// echo services, standard error, the monotonic clock, detached threads) and
// wires the object graph: transport -> DNSPod client -> updater -> schedule.
#include <memory>
#include <utility>

#include "vexal/build_config.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/dnspod.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"
#include "vexal/startup.h"

int main(int argc, char** argv) {
  vexal::StartupOutcome start = vexal::Startup(argc, argv);
  if (!start.config) return start.exit_status;

  // The graph is made once, on the heap, and never freed: update cycles on
  // detached threads use it until the process is killed, and the process
  // has no other way to end.
  const auto* config = new vexal::Config(std::move(*start.config));
  vexal::CurlOptions options;
  options.user_agent = vexal::DefaultUserAgent();
  vexal::HttpClient* http = vexal::NewCurlHttpClient(std::move(options)).release();
  auto* client = new vexal::DNSPod(config->LoginToken, *http, vexal::build::kApiUrl);
  auto* updater = new vexal::Updater(*client, *config, *http, vexal::build::kEchoUrl,
                                     vexal::build::kEcho6Url,
                                     vexal::ProcessLogger());
  auto* schedule = new vexal::Schedule(vexal::SteadyClock(), vexal::StartDetachedTask,
                                       [updater] { updater->UpdateDnspodRecords(); });
  schedule->Run();
}
