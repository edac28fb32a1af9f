// The program: start-up, then the composition root. This is the one place
// that picks the real world (the libcurl transport, DNSPod's endpoint, the
// echo services, the kernel's routing socket, standard error, the monotonic
// clock, the kept cycle workers, the signals, the service manager) and wires the
// object graph: transport and routing socket -> address sources -> DNSPod
// clients (kept per account, one ledger of refusals) -> updater -> service
// -> schedule, and the address watcher beside the schedule; the
// notification targets' delivery (each URL target on a transport of its
// own, the programs through one runner) beside the updater, which posts to
// it.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)  // defined by the headers above
#include <malloc.h>
#endif

#include "vexal/build_config.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/delivery.h"
#include "vexal/kept_clients.h"
#include "vexal/provider/make_provider.h"
#include "vexal/logger.h"
#include "vexal/netlink.h"
#include "vexal/notification.h"
#include "vexal/notify.h"
#include "vexal/notify_target.h"
#include "vexal/program_runner.h"
#include "vexal/schedule.h"
#include "vexal/service.h"
#include "vexal/signals.h"
#include "vexal/source.h"
#include "vexal/startup.h"
#include "vexal/watcher.h"

namespace {

constexpr char kNoWatchLine[] = "无法跟踪接口地址的变化，只在每30秒的检查时读取接口地址\n";

// The address watcher, started once: with the first configuration whose
// families read an interface, at start or at the re-read that first names
// one. It follows the interfaces of the configuration in force.
struct Watching {
  vexal::Rtnetlink* nl;
  vexal::Updater* updater;
  vexal::Schedule* schedule = nullptr;
  vexal::Logger* logger;
  std::once_flag started;

  void StartIfNeeded() {
    if (updater->WatchedInterfaces().empty()) return;
    std::call_once(started, [this] {
      auto* watcher = new vexal::AddressWatcher(
          *nl, vexal::SteadyClock(), [u = updater] { return u->WatchedInterfaces(); },
          [s = schedule](vexal::FamilySet set) { s->StartPass(set); });
      // Subscribed here, before the pass that first reads the interfaces:
      // a change just after that read is never missed by a watcher thread
      // that has not started yet.
      if (!watcher->Start()) {
        delete watcher;
        logger->Print(kNoWatchLine);
        return;
      }
      const bool run = vexal::StartDetachedTask([watcher, log = logger] {
        watcher->Run();
        log->Print(kNoWatchLine);
      });
      if (!run) logger->Print(kNoWatchLine);
    });
  }
};

// The notification sinks of the configurations read so far, one per list
// of targets: a re-read that keeps the targets keeps their queues and
// senders, and one that goes back to an earlier list takes that list's
// sink again, so that re-reads never make more senders than the lists of
// targets used. Each URL target has a transport of its own, for a kept
// connection of its own. Never freed: passes and senders use them until
// the process ends. Thread-safe.
class Notifiers {
 public:
  Notifiers(vexal::Clock& clock, vexal::Logger& logger) : clock_(clock), logger_(logger) {}

  // The sink of `targets`; null when there is none.
  vexal::NotificationSink* For(const std::vector<vexal::NotifyTarget>& targets) {
    if (targets.empty()) return nullptr;
    std::lock_guard lock(mu_);
    for (const auto& [made_for, sink] : made_) {
      if (made_for == targets) return sink;
    }
    if (runner_ == nullptr) runner_ = vexal::NewProgramRunner().release();
    std::vector<vexal::DeliveryTarget> delivery;
    delivery.reserve(targets.size());
    for (const vexal::NotifyTarget& target : targets) {
      vexal::HttpClient* http = nullptr;
      if (!target.Url.empty()) {
        vexal::CurlOptions options;
        options.user_agent = vexal::DefaultUserAgent();
        http = vexal::NewCurlHttpClient(std::move(options)).release();
      }
      delivery.push_back({target, http});
    }
    auto* sink = new vexal::Delivery(std::move(delivery), *runner_, clock_, logger_);
    made_.emplace_back(targets, sink);
    return sink;
  }

 private:
  vexal::Clock& clock_;
  vexal::Logger& logger_;
  std::mutex mu_;  // guards the two below
  vexal::ProgramRunner* runner_ = nullptr;
  std::vector<std::pair<std::vector<vexal::NotifyTarget>, vexal::Delivery*>> made_;
};

// After each cycle: the memory that a cycle freed in the middle of a heap
// (a large listing's records, parsed into many small blocks) goes back to
// the system once more than 1 MiB of it is held, instead of staying
// resident until the heap's top is free: 5.3 MB after listings of 30,000
// records. An unchanged cycle leaves far less and costs only the count.
void GiveBackFreedMemory() {
#if defined(__GLIBC__)
  if (mallinfo2().fordblks > 1024 * 1024) malloc_trim(0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists (the log's writer starts with its first line,
  // libcurl's resolver threads later), so that every thread keeps them
  // blocked and the schedule's loop alone takes them.
  const vexal::Status blocked = vexal::BlockServiceSignals();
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
  // detached threads use it until the process ends, which on SIGTERM or
  // SIGINT it does at once, without waiting for them.
  vexal::Clock& clock = vexal::SteadyClock();
  // Read while this is the only thread.
  auto manager_made = vexal::NewServiceManagerFromEnvironment();
  vexal::Logger& logger = vexal::ProcessLogger();
  vexal::ServiceManager* manager = nullptr;
  if (manager_made) {
    manager = manager_made->release();
  } else {
    logger.Print(manager_made.error().text + "\n");
    manager = vexal::NewNullServiceManager().release();
  }
  vexal::SignalSource* signals = nullptr;
  if (blocked) {
    if (auto made = vexal::NewSignalfdSource(clock)) signals = made->release();
  }
  if (signals == nullptr) {
    // The signals keep their default effect: each of them ends vexal.
    vexal::UnblockServiceSignals();
    logger.Print("无法接收信号，收到SIGUSR1、SIGUSR2或SIGHUP时将结束运行\n");
  }

  for (const std::string& notice : start.config->Notices) logger.Print(notice);
  const std::string resolver_warning = vexal::ResolverWarning(vexal::CurlFeatures());
  if (!resolver_warning.empty()) logger.Print(resolver_warning);
  const std::string trust_warning = vexal::TrustStoreWarning(vexal::FindSystemTrustStore());
  if (!trust_warning.empty()) logger.Print(trust_warning);
  vexal::CurlOptions options;
  options.user_agent = vexal::DefaultUserAgent();
  vexal::HttpClient* http = vexal::NewCurlHttpClient(std::move(options)).release();
  // Every client counts its refusals in the one ledger of the process, and
  // the client of each account used stays kept with its hold (KeptClients):
  // re-reads that change the credentials, and back, make no more refused
  // logins than one client would.
  auto refusals = std::make_shared<vexal::RefusalLedger>();
  auto* kept = new vexal::KeptClients([http, c = &clock, log = &logger,
                                       refusals](const vexal::ProviderConfig& account) {
    return vexal::MakeProvider(account, *http, *log, *c, refusals);
  });
  const auto make_client = [kept](const vexal::ProviderConfig& account) {
    return kept->For(account);
  };
  // The routing socket opens nothing until a source or the watcher asks.
  vexal::Rtnetlink* nl = vexal::NewKernelRtnetlink().release();
  const auto make_families = [http, nl, log = &logger](const vexal::Config& config) {
    return vexal::MakeFamilies(config, vexal::build::kEchoUrl, vexal::build::kEcho6Url, *http,
                               *nl, *log);
  };
  std::shared_ptr<vexal::Provider> client = make_client(start.config->Account);
  std::vector<vexal::Family> families = make_families(*start.config);
  auto* updater = new vexal::Updater(std::move(client), *start.config, std::move(families), logger);
  // Without [notify<label>] sections the updater has no sink and gathers
  // nothing.
  auto* notifiers = new Notifiers(clock, logger);
  updater->SetNotificationSink(notifiers->For(start.config->NotifyTargets));
  // The credentials live on in the client alone.
  start.config.reset();

  auto* watching = new Watching{nl, updater, nullptr, &logger, {}};
  auto* service = new vexal::Service(
      *updater, *manager, logger, clock,
      {[path = start.path] { return vexal::GetIniConfig(path); }, make_families, make_client,
       [watching] { watching->StartIfNeeded(); },
       [notifiers](const vexal::Config& config) { return notifiers->For(config.NotifyTargets); }});
  auto* workers = new vexal::CycleWorkers();
  auto* schedule = new vexal::Schedule(
      clock,
      [workers](vexal::Task task) {
        return workers->Start([task = std::move(task)] {
          task();
          GiveBackFreedMemory();
        });
      },
      [service] { service->Cycle(); });
  schedule->OnEvents([service](vexal::FamilySet set) { service->Pass(set); });
  watching->schedule = schedule;
  if (signals != nullptr) {
    schedule->Listen(*signals, [service] { service->Force(); }, [service] { service->Reload(); });
  }
  schedule->Notify(*manager);
  watching->StartIfNeeded();
  schedule->Run();
  // SIGTERM or SIGINT: STOPPING=1 is sent. Nothing is flushed or joined:
  // lines still waiting for standard error are dropped, and the exchanges
  // under way end with the process.
  std::_Exit(0);
}
