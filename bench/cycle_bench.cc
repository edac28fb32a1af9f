// CPU per update cycle against the number of hosts: N hosts in one zone of
// N records (and one zone of 3,000 records more than its hosts), every
// host's address changing before each cycle, over the scripted transport
// of testing/doubles.h: what the updater, the client and its reader cost,
// the double's making of replies included (it grows with the zone as a
// real peer's reply does). Then hosts in source groups (each group on an
// interface of the routing socket's double, every group's address changing
// before each pass) over two zones: how many times a pass lists each zone,
// and its cost. Then the CPU per unchanged cycle (three hosts, the address
// the same as the last) with three notification targets (a JSON robot, a
// form POST and a program, on the program's own delivery) and without:
// nothing fires in such a cycle, and it should cost the same. Prints three
// tables; not a test.
//
//   cycle_bench [cycles per row] [unchanged cycles per round]
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/doubles.h"
#include "vexal/config.h"
#include "vexal/cycle.h"
#include "vexal/delivery.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/notification.h"
#include "vexal/notify_target.h"
#include "vexal/source.h"

namespace {

using testing_support::FakeDnspodApi;
using testing_support::FakeRtnetlink;
using testing_support::RecordingSink;

constexpr char kEcho[] = "http://echo.test/";
constexpr char kEcho6[] = "http://echo6.test/";
constexpr char kApi[] = "https://dnsapi.test";

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds per cycle for `hosts` hosts in one zone that holds `extra`
// records besides theirs; `requests` receives the requests per cycle.
double Run(int hosts, int extra, int cycles, double& requests) {
  FakeDnspodApi provider(kEcho, kApi, kEcho6);
  vexal::Config config;
  config.Account.LoginToken = "13490,6b5976c68aba5b14a0558b77c17c3932";
  for (int i = 0; i < extra; ++i) {
    provider.SetRecord("example.com", "other" + std::to_string(i), "198.51.100.1");
  }
  for (int i = 0; i < hosts; ++i) {
    config.DomainList.push_back({"example.com", "h" + std::to_string(i)});
    provider.SetRecord("example.com", "h" + std::to_string(i), "198.51.100.7");
  }
  RecordingSink sink;
  vexal::Logger logger(sink);
  vexal::DNSPod client(config.Account.LoginToken, provider, kApi);
  vexal::Updater updater(client, config, vexal::EchoFamilies(provider, kEcho, kEcho6), logger);
  size_t sent = 0;
  double cpu = 0;
  for (int c = 0; c < cycles; ++c) {
    provider.SetEcho(std::string(c % 2 ? "192.0.2.1\n" : "192.0.2.2\n"));
    const double start = CpuSeconds();
    updater.UpdateRecords();
    cpu += CpuSeconds() - start;
    sent += provider.TakeRequests().size();
    sink.Take();
  }
  requests = static_cast<double>(sent) / cycles;
  return cpu / cycles;
}

// What one pass over hosts in source groups costs.
struct GroupFigures {
  double cpu = 0;               // CPU seconds per pass
  double requests = 0;          // API and echo requests per pass
  double lists_per_zone = 0;    // Record.List requests per zone per pass
  double lookups_per_pass = 0;  // interface reads per pass
};

// `hosts` A hosts, alternately in example.com and example.net, in `groups`
// groups of their own sources (host i on the interface up<i % groups>);
// every group's address changes before each pass.
GroupFigures RunGroups(int hosts, int groups, int cycles) {
  FakeDnspodApi provider(kEcho, kApi, kEcho6);
  FakeRtnetlink nl;
  const char* const zones[] = {"example.com", "example.net"};
  std::string ini = "[common]\nid = 13490\ntoken = 6b5976c68aba5b14a0558b77c17c3932\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string name = "h" + std::to_string(i);
    ini += "[domain<" + name + ">]\ndomain = " + zones[i % 2] + "\nprefix = " + name +
           "\nipv4 = interface:up" + std::to_string(i % groups) + "\n";
    provider.SetRecord(zones[i % 2], name, "198.51.100.7");
  }
  for (int g = 0; g < groups; ++g) nl.SetLink("up" + std::to_string(g), 10 + g);
  const vexal::Result<vexal::Config> config = vexal::ConfigFromText(ini);
  if (!config) std::abort();
  RecordingSink sink;
  vexal::Logger logger(sink);
  vexal::DNSPod client(config->Account.LoginToken, provider, kApi);
  vexal::Updater updater(client, *config,
                         vexal::MakeFamilies(*config, kEcho, kEcho6, provider, nl, logger),
                         logger);
  GroupFigures out;
  size_t sent = 0, lists = 0, reads = 0;
  for (int c = 0; c < cycles; ++c) {
    for (int g = 0; g < groups; ++g) {
      const std::string ip =
          "203.0." + std::to_string(c % 2 ? 113 : 114) + "." + std::to_string(g + 1);
      nl.SetAddresses("up" + std::to_string(g), {{.local = ip}});
    }
    nl.TakeQueries();
    const double start = CpuSeconds();
    updater.UpdateRecords();
    out.cpu += CpuSeconds() - start;
    for (const std::string& q : nl.TakeQueries()) reads += q.starts_with("addresses") ? 1 : 0;
    for (const std::string& r : provider.TakeRequests()) {
      ++sent;
      if (r.starts_with("list ")) ++lists;
    }
    sink.Take();
  }
  out.cpu /= cycles;
  out.requests = static_cast<double>(sent) / cycles;
  out.lists_per_zone = static_cast<double>(lists) / cycles / 2;
  out.lookups_per_pass = static_cast<double>(reads) / cycles;
  return out;
}

// An updater of three hosts whose records hold the echo's address after
// its first cycle, with `sink` for its notifications from then on (null:
// none).
struct Unchanged {
  explicit Unchanged(vexal::NotificationSink* sink)
      : config{{}, {{"example.com", "www"}, {"example.net", "home"}, {"example.com", "mail"}}},
        provider(kEcho, kApi, kEcho6) {
    config.Account.LoginToken = "13490,6b5976c68aba5b14a0558b77c17c3932";
    for (const auto& h : config.DomainList) provider.SetRecord(h.Domain, h.Prefix, "198.51.100.7");
    provider.SetEcho(std::string("192.0.2.1\n"));
    updater.UpdateRecords();  // brings them to it
    updater.SetNotificationSink(sink);
    sink_log.Take();
    provider.TakeRequests();
  }

  // CPU seconds per unchanged cycle over `cycles`.
  double Run(int cycles) {
    double cpu = 0;
    for (int c = 0; c < cycles; ++c) {
      const double start = CpuSeconds();
      updater.UpdateRecords();
      cpu += CpuSeconds() - start;
      if (c % 256 == 0) {
        sink_log.Take();
        provider.TakeRequests();
      }
    }
    return cpu / cycles;
  }

  vexal::Config config;
  FakeDnspodApi provider;
  RecordingSink sink_log;
  vexal::Logger logger{sink_log};
  vexal::DNSPod client{config.Account.LoginToken, provider, kApi};
  vexal::Updater updater{client, config, vexal::EchoFamilies(provider, kEcho, kEcho6), logger};
};

// What the notifications cost an unchanged cycle: `rounds` rounds of
// `cycles` cycles each, without and then with a sink in turn (so that a
// change of the machine's load falls on both), medians of the rounds. The
// threads run on one CPU, the one this thread is on (those made from here
// on inherit it): a cycle's cost is mostly its handing the line to the
// log's writer, which spread over CPUs varies by a factor of four with the
// machine's other load.
void UnchangedWithAndWithoutNotifications(int cycles, int rounds) {
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  // The targets' transport and runner are never called: nothing fires.
  FakeDnspodApi http(kEcho, kApi, kEcho6);
  testing_support::ScriptedRunner runner;
  testing_support::FakeClock clock;
  RecordingSink delivery_log;
  vexal::Logger logger(delivery_log);
  std::vector<vexal::DeliveryTarget> targets(3);
  targets[0].target.Label = "dingtalk";
  targets[0].target.Url = "https://oapi.dingtalk.test/robot/send?access_token=k";
  targets[0].target.Body = R"({"msgtype":"text","text":{"content":"{message}"}})";
  targets[0].http = &http;
  targets[1].target.Label = "serverchan";
  targets[1].target.Url = "https://sctapi.test/k.send";
  targets[1].target.Body = "title={event}&desp={message}";
  targets[1].http = &http;
  targets[2].target.Label = "program";
  targets[2].target.Command = "/usr/local/bin/told";
  targets[2].target.Args = {"{event}", "{host}"};
  vexal::Delivery delivery(std::move(targets), runner, clock, logger);

  Unchanged none(nullptr);
  Unchanged three(&delivery);
  std::vector<double> without, with;
  for (int r = 0; r < rounds; ++r) {
    without.push_back(none.Run(cycles));
    with.push_back(three.Run(cycles));
  }
  std::ranges::sort(without);
  std::ranges::sort(with);
  const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("\nunchanged cycle, 3 hosts, on one CPU, %d rounds of %d cycles each way, in turn\n",
              rounds, cycles);
  std::printf("%-28s %14s %14s\n", "notification targets", "us CPU median", "us CPU least");
  std::printf("%-28s %14.2f %14.2f\n", "none", median(without) * 1e6, without.front() * 1e6);
  std::printf("%-28s %14.2f %14.2f\n", "three, nothing firing", median(with) * 1e6,
              with.front() * 1e6);
  std::printf("%-28s %14.3f %14.3f\n", "ratio", median(with) / median(without),
              with.front() / without.front());
  sched_setaffinity(0, sizeof all, &all);
  if (!runner.Calls().empty() || !http.TakeRequests().empty() || !delivery_log.Take().empty()) {
    std::printf("(a notification went out: the cycles were not all unchanged)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5;
  const int unchanged = argc > 2 ? std::atoi(argv[2]) : 500;
  std::printf("%-8s %-14s %14s %14s\n", "hosts", "zone records", "ms CPU/cycle", "requests/cycle");
  for (const int hosts : {1, 10, 100, 1000}) {
    for (const int extra : {0, 3000 - hosts}) {
      double requests = 0;
      const double cpu = Run(hosts, extra, cycles, requests);
      std::printf("%-8d %-14d %14.2f %14.1f\n", hosts, hosts + extra, cpu * 1e3, requests);
    }
  }
  std::printf("\n%-8s %-8s %-6s %16s %14s %14s %14s\n", "hosts", "groups", "zones",
              "lists/zone/pass", "reads/pass", "requests/pass", "ms CPU/pass");
  for (const auto& [hosts, groups] : {std::pair{100, 1}, std::pair{100, 10}, std::pair{100, 100}}) {
    const GroupFigures f = RunGroups(hosts, groups, cycles);
    std::printf("%-8d %-8d %-6d %16.1f %14.1f %14.1f %14.2f\n", hosts, groups, 2,
                f.lists_per_zone, f.lookups_per_pass, f.requests, f.cpu * 1e3);
  }
  UnchangedWithAndWithoutNotifications(unchanged, 101);
  return 0;
}
