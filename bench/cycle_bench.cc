// CPU per update cycle against the number of hosts: N hosts in one zone of
// N records (and one zone of 3,000 records more than its hosts), every
// host's address changing before each cycle, over the scripted transport
// of testing/doubles.h: what the updater, the client and its reader cost,
// the double's making of replies included (it grows with the zone as a
// real peer's reply does). Prints a table; not a test.
//
//   cycle_bench [cycles per row]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/doubles.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/source.h"

namespace {

using testing_support::FakeDnspodApi;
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

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("%-8s %-14s %14s %14s\n", "hosts", "zone records", "ms CPU/cycle", "requests/cycle");
  for (const int hosts : {1, 10, 100, 1000}) {
    for (const int extra : {0, 3000 - hosts}) {
      double requests = 0;
      const double cpu = Run(hosts, extra, cycles, requests);
      std::printf("%-8d %-14d %14.2f %14.1f\n", hosts, hosts + extra, cpu * 1e3, requests);
    }
  }
  return 0;
}
