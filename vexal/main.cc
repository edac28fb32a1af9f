// The program: start-up, then the composition root. This is the one place
// that picks the real world (the libcurl transport, DNSPod's endpoint, the
// echo services, standard error, the monotonic clock, detached threads) and
// wires the object graph: transport -> DNSPod client -> updater -> schedule.
#include <memory>
#include <string>
#include <utility>

#if defined(__GLIBC__)  // defined by the headers above
#include <malloc.h>
#endif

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
#if defined(__GLIBC__)
  // glibc's thresholds stay where they start (fixing them turns off their
  // growth): a block over 128 KiB, such as a large reply's body, is mapped
  // apart and unmapped when freed, and a heap gives back whatever passes
  // 128 KiB at its top. Left to grow, they rise after the first large reply
  // to its size (and twice that), and the memory of every later one stays
  // resident: 78 MiB instead of 38 MiB after two Record.List replies of
  // 11 MB.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
  vexal::StartupOutcome start = vexal::Startup(argc, argv);
  if (!start.config) return start.exit_status;

  // The graph is made once, on the heap, and never freed: update cycles on
  // detached threads use it until the process is killed, and the process
  // has no other way to end.
  const auto* config = new vexal::Config(std::move(*start.config));
  const std::string resolver_warning = vexal::ResolverWarning(vexal::CurlFeatures());
  if (!resolver_warning.empty()) vexal::ProcessLogger().Print(resolver_warning);
  vexal::CurlOptions options;
  options.user_agent = vexal::DefaultUserAgent();
  vexal::HttpClient* http = vexal::NewCurlHttpClient(std::move(options)).release();
  auto* client = new vexal::DNSPod(config->LoginToken, *http, vexal::build::kApiUrl,
                                   vexal::SteadyClock());
  auto* updater = new vexal::Updater(*client, *config, *http, vexal::build::kEchoUrl,
                                     vexal::build::kEcho6Url,
                                     vexal::ProcessLogger());
  auto* schedule = new vexal::Schedule(vexal::SteadyClock(), vexal::StartDetachedTask,
                                       [updater] { updater->UpdateDnspodRecords(); });
  schedule->Run();
}
