// pacing_bench: what the shipped vexal binary asks of DNSPod over a stretch
// of real time, in a private network with the stand-ins (testing/world.h).
// Prints figures; passes or fails nothing.
//
//   pacing_bench <path of vexal> refused [hosts (5)] [seconds (330)]
//       The token is refused (code "-1"): the requests to DNSPod, when
//       they came, and the most that fell in any 5 minutes.
//   pacing_bench <path of vexal> missing [seconds (3600)]
//       One host of two has no record: the listings of its zone, and when.
//   pacing_bench <path of vexal> slow [hosts (10000)] [seconds (100)]
//                [delay in ms (20)]
//       Every answer of DNSPod comes `delay` late, so a cycle outlasts the
//       30 s between cycles: the updates sent against the records updated
//       (ten hosts per zone).
//
// Needs root (or unprivileged user namespaces) for the private network.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/doubles.h"
#include "testing/standin.h"
#include "testing/world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::DecodeForm;
using testing_support::MakeRecord;
using testing_support::RecordedRequest;
using testing_support::World;
using vexal::DomainConfig;

std::string FieldOf(const RecordedRequest& request, const std::string& name) {
  for (const auto& [n, value] : DecodeForm(request.body)) {
    if (n == name) return value;
  }
  return "";
}

struct Run {
  std::vector<RecordedRequest> requests;  // to DNSPod, in order
  std::vector<double> arrived;  // seconds from the launch, per request (when timed)
  size_t lookups = 0;           // requests to the echo service
  std::vector<std::string> lines;
};

// Runs `vexal` over `hosts` for `seconds`. When `timed`, polls the stand-in
// four times a second to note when each request arrived (the stand-in
// keeps no times).
Run RunFor(World& world, const std::string& vexal, const std::vector<DomainConfig>& hosts,
           int seconds, bool timed) {
  const std::string config = world.WriteConfig(hosts);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child({vexal, "-c", config});
  const auto end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(timed ? 250ms : 1s);
    if (!timed) continue;
    const size_t seen = world.api().Requests().size();
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (run.arrived.size() < seen) run.arrived.push_back(at);
  }
  run.requests = world.api().Requests();
  if (timed) {
    while (run.arrived.size() < run.requests.size()) run.arrived.push_back(seconds);
  }
  run.lookups = world.echo().Requests().size();
  run.lines = child.StderrLines();
  child.Kill();
  return run;
}

// The most of `times` (sorted) within any `window` seconds.
size_t MostWithin(const std::vector<double>& times, double window) {
  size_t most = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    size_t j = i;
    while (j < times.size() && times[j] < times[i] + window) ++j;
    most = std::max(most, j - i);
  }
  return most;
}

std::string Times(const std::vector<double>& times) {
  std::string out;
  for (const double t : times) {
    char s[32];
    std::snprintf(s, sizeof s, "%s%.1f", out.empty() ? "" : " ", t);
    out += s;
  }
  return out;
}

int Refused(World& world, const std::string& vexal, int hosts, int seconds) {
  std::vector<testing_support::Json> records;
  std::vector<DomainConfig> config;
  for (int i = 0; i < hosts; ++i) {
    const std::string name = "h" + std::to_string(i);
    records.push_back(MakeRecord(std::to_string(100 + i), name, "A", "192.0.2.1"));
    config.push_back({"example.com", name});
  }
  world.api().SetZone("example.com", records);
  world.api().SetToken("420042,ffffffffffffffffffffffffffffffff");
  const Run run = RunFor(world, vexal, config, seconds, true);
  std::printf("refused token, %d hosts, %d s: %zu requests to DNSPod (at %s s), "
              "at most %zu in any 5 minutes; %zu address lookups; %zu log lines\n",
              hosts, seconds, run.requests.size(), Times(run.arrived).c_str(),
              MostWithin(run.arrived, 300), run.lookups, run.lines.size());
  return 0;
}

int Missing(World& world, const std::string& vexal, int seconds) {
  world.api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1")});
  world.api().SetZone("example.net", {MakeRecord("21", "www", "A", "192.0.2.2")});
  const Run run = RunFor(world, vexal, {{"example.com", "home"}, {"example.net", "ghost"}},
                         seconds, true);
  std::vector<double> ghost;
  for (size_t i = 0; i < run.requests.size(); ++i) {
    if (run.requests[i].path == "/Record.List" &&
        FieldOf(run.requests[i], "domain") == "example.net") {
      ghost.push_back(run.arrived[i]);
    }
  }
  std::printf("host without a record, %d s (%zu cycles): %zu listings of its zone (at %s s)\n",
              seconds, run.lookups, ghost.size(), Times(ghost).c_str());
  return 0;
}

int Slow(World& world, const std::string& vexal, int hosts, int seconds, int delay_ms) {
  std::map<std::string, std::vector<testing_support::Json>> zones;
  std::vector<DomainConfig> config;
  for (int i = 0; i < hosts; ++i) {
    const std::string zone = "z" + std::to_string(i / 10) + ".example";
    const std::string name = "h" + std::to_string(i);
    zones[zone].push_back(MakeRecord(std::to_string(100 + i), name, "A", "192.0.2.1"));
    config.push_back({zone, name});
  }
  for (const auto& [zone, records] : zones) world.api().SetZone(zone, records);
  testing_support::Fault slow;
  slow.kind = testing_support::Fault::Kind::kDelay;
  slow.delay = std::chrono::milliseconds(delay_ms);
  slow.times = 0;
  world.api().InjectFault("/Record.List", slow);
  world.api().InjectFault("/Record.Ddns", slow);
  const Run run = RunFor(world, vexal, config, seconds, false);
  size_t lists = 0, updates = 0;
  std::set<std::string> updated;
  for (const auto& r : run.requests) {
    if (r.path == "/Record.List") ++lists;
    if (r.path == "/Record.Ddns") {
      ++updates;
      updated.insert(FieldOf(r, "sub_domain") + "." + FieldOf(r, "domain"));
    }
  }
  std::printf("slow provider (%d ms per answer), %d hosts, %d s: %zu cycles started, "
              "%zu Record.List, %zu Record.Ddns for %zu distinct hosts\n",
              delay_ms, hosts, seconds, run.lookups, lists, updates, updated.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <path of vexal> refused|missing|slow [...]\n", argv[0]);
    return 2;
  }
  const std::string vexal = argv[1];
  const std::string what = argv[2];
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  auto created = World::Create();
  if (!created) {
    std::fprintf(stderr, "pacing_bench: cannot build the private network: %s\n",
                 created.error().text.c_str());
    return 1;
  }
  World& world = **created;
  if (!world.StartApi() || !world.StartEcho()) {
    std::fprintf(stderr, "pacing_bench: the stand-ins did not start\n");
    return 1;
  }
  world.echo().SetEchoText("198.51.100.7");
  if (what == "refused") return Refused(world, vexal, arg(3, 5), arg(4, 330));
  if (what == "missing") return Missing(world, vexal, arg(3, 3600));
  if (what == "slow") return Slow(world, vexal, arg(3, 10000), arg(4, 100), arg(5, 20));
  std::fprintf(stderr, "pacing_bench: unknown scenario %s\n", what.c_str());
  return 2;
}
