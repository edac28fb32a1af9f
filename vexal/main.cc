// The program: start-up, then the composition root. This is the one place
// that picks the real world (the libcurl transport, DNSPod's endpoint, the
// echo services, the kernel's routing socket, standard error, the monotonic
// clock, detached threads) and wires the object graph: transport and
// routing socket -> address sources -> DNSPod client -> updater ->
// schedule, and the address watcher beside the schedule.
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
#include "vexal/netlink.h"
#include "vexal/schedule.h"
#include "vexal/source.h"
#include "vexal/startup.h"
#include "vexal/watcher.h"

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
  vexal::Logger& logger = vexal::ProcessLogger();
  for (const std::string& notice : config->Notices) logger.Print(notice);
  const std::string resolver_warning = vexal::ResolverWarning(vexal::CurlFeatures());
  if (!resolver_warning.empty()) logger.Print(resolver_warning);
  vexal::CurlOptions options;
  options.user_agent = vexal::DefaultUserAgent();
  vexal::HttpClient* http = vexal::NewCurlHttpClient(std::move(options)).release();
  auto* client = new vexal::DNSPod(config->LoginToken, *http, vexal::build::kApiUrl,
                                   vexal::SteadyClock());
  // The routing socket opens nothing until a source or the watcher asks.
  vexal::Rtnetlink* nl = vexal::NewKernelRtnetlink().release();
  std::vector<vexal::Family> families(2);
  families[0].type = vexal::RecordType::kA;
  families[0].sources = vexal::MakeSources(config->Ipv4Sources, vexal::build::kEchoUrl, false,
                                           *http, *nl, logger);
  families[1].type = vexal::RecordType::kAAAA;
  families[1].sources = vexal::MakeSources(config->Ipv6Sources, vexal::build::kEcho6Url, true,
                                           *http, *nl, logger);
  auto* updater = new vexal::Updater(*client, *config, std::move(families), logger);
  auto* schedule = new vexal::Schedule(vexal::SteadyClock(), vexal::StartDetachedTask,
                                       [updater] { updater->UpdateDnspodRecords(); });

  // Interfaces are followed only when a family with hosts reads one.
  if (auto watched = updater->WatchedInterfaces(); !watched.empty()) {
    auto* watcher = new vexal::AddressWatcher(
        *nl, vexal::SteadyClock(), std::move(watched), [schedule, updater](vexal::FamilySet set) {
          schedule->StartNow([updater, set] { updater->Update(set, vexal::Trigger::kEvent); });
        });
    const bool started = vexal::StartDetachedTask([watcher, log = &logger] {
      watcher->Run();
      log->Print("无法跟踪接口地址的变化，只在每30秒的检查时读取接口地址\n");
    });
    if (!started) logger.Print("无法跟踪接口地址的变化，只在每30秒的检查时读取接口地址\n");
  }
  schedule->Run();
}
