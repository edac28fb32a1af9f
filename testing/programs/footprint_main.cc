// footprint_bench: vexal and a peer DDNS client (inadyn) side by side, each
// in a private network namespace of its own, against local HTTPS stand-ins
// with a throw-away CA, for a number of 30-second cycles in two scenarios:
// the public address unchanged, and the address changing before every
// cycle. The programs of a scenario run at the same time. Prints, per
// program and scenario, CPU per cycle, resident memory, threads, open
// descriptors, TLS handshakes per cycle and wake-ups while idle, then the
// ratios vexal/inadyn and the stripped size of both executables.
//
// A third scenario, "interface", runs vexal alone with its IPv4 address
// read from a local interface ("ipv4 = interface:wan0", one end of a veth
// pair in its namespace): the same figures over the cycles with the address
// unchanged, the requests they made (none are wanted), and then, for ten
// changes of the interface's address made with ip(8) (a new address added,
// the old one taken away), the time from the change to the update request
// at the stand-in: median and worst.
//
// A fourth, "trust", runs vexal alone with the address unchanged once per
// layout of the trust store (below), the four runs at the same time, each
// started 3 s after the one before so that their cycles do not coincide:
// CPU per cycle, memory and handshakes per layout. Every cycle makes a new
// TLS connection (unless --keep-alive outlasts the period), so the table
// shows what the trust store costs a new connection in each layout.
//
// A fifth, "large-zone", runs vexal alone against a zone of many A records
// (--zone-records, 30,000 by default: ten pages of Record.List of about
// 1 MB each, as many as vexal reads), with its two hosts the last two
// records, so that every page must be read. The echo's address differs
// from theirs, so the first cycle (at start) lists the zone and updates
// both; before each further cycle (--zone-cycles, 3 in all by default) the
// echo answers a new address and SIGUSR2 starts the cycle at once, which
// lists the zone again and updates both. After each cycle: VmRSS, RssAnon
// and VmHWM, the Record.List requests (pages) and updates it sent, its CPU
// and wall time. A listing is kept only for the cycle that reads it, so
// the resident memory should stay flat from one cycle to the next.
//
//   footprint_bench --vexal PATH --inadyn PATH [--floor PATH] [--cycles N]
//                   [--scenario unchanged|changing|both|interface|trust|
//                               large-zone|all]
//                   [--keep-alive S] [--trust system|bundle|hashed|bench-ca]
//                   [--zone-records N] [--zone-cycles N] [--log-dir DIR]
//
// --floor adds a third program to the unchanged and changing scenarios:
// footprint_floor (footprint_floor.c), the same exchanges in plain C on one
// kept libcurl handle, with the ratios vexal/floor and a note should its
// requests to the provider differ from vexal's.
//
// The programs run with OpenSSL's settings as Debian ships them (no list of
// key-exchange groups: X25519 first), not this machine's; the table names
// the group of most handshakes.
//
// "both" is unchanged and changing, "all" (the default) those and
// interface; trust and large-zone run only when named. --inadyn is not
// needed for interface, trust or large-zone alone; --cycles does not apply
// to large-zone.
//
// In each namespace the system trust store directory (/etc/ssl/certs) is
// laid out as --trust says: "system" (the default), a copy of the system's
// (the bundle and the hashed names) with the bench CA added to both;
// "bundle", the system's bundle with the bench CA appended and no hashed
// names (as some router images ship it); "hashed", the system's hashed
// names and the bench CA's, and no bundle; "bench-ca", the bench CA alone,
// as the bundle and under its hashed name, as in the end-to-end tests.
// dnsapi.cn (127.0.0.2) is the DNSPod stand-in,
// api.ipify.org (127.0.0.3) the echo stand-in, and update.dyndns.test
// (127.0.0.4) a stand-in answering the dyndns2 protocol, which inadyn is
// configured to use through a custom provider with its address check
// pointed at the echo stand-in. Both programs check every 30 s.
// --keep-alive: how long the stand-ins keep an idle connection open (default
// 5 s: every cycle needs a new connection).
//
// Times are taken from the program's start: the first cycle runs at 0 s,
// the window measured runs from 15 s to 15 s + N periods, so it holds N
// cycles and all the idle time between them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/netns.h"
#include "testing/standin.h"
#include "testing/test_pki.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int kPeriodSeconds = 30;
constexpr char kApiHost[] = "dnsapi.cn";
constexpr char kEchoHost[] = "api.ipify.org";
constexpr char kDyndnsHost[] = "update.dyndns.test";
// The stand-in's default token, as a configuration file spells it.
constexpr char kTokenId[] = "13490";
constexpr char kTokenText[] = "6b5976c68aba5b14a0558b77c17c3932";
// The interface of the interface scenario, and how many times its address
// changes after the cycles measured.
constexpr char kWan[] = "wan0";
constexpr int kInterfaceChanges = 10;
// The large-zone scenario: the zone's default size, and the most cycles it
// measures (--zone-cycles).
constexpr int kZoneRecords = 30000;
constexpr int kMaxZoneCycles = 10;

enum class Program { kVexal, kInadyn, kFloor };
enum class Scenario { kUnchanged, kChanging, kInterface, kLargeZone };
// The layouts of the trust store directory; see the top of the file.
enum class Trust { kSystem, kBundle, kHashed, kBenchCa };
constexpr Trust kTrusts[] = {Trust::kSystem, Trust::kBundle, Trust::kHashed, Trust::kBenchCa};

const char* Name(Program p) {
  switch (p) {
    case Program::kVexal:
      return "vexal";
    case Program::kInadyn:
      return "inadyn";
    case Program::kFloor:
      return "floor";
  }
  return "?";
}
const char* Name(Scenario s) {
  switch (s) {
    case Scenario::kUnchanged:
      return "unchanged";
    case Scenario::kChanging:
      return "changing";
    case Scenario::kInterface:
      return "interface";
    case Scenario::kLargeZone:
      return "large-zone";
  }
  return "?";
}
const char* Name(Trust t) {
  switch (t) {
    case Trust::kSystem:
      return "system";
    case Trust::kBundle:
      return "bundle";
    case Trust::kHashed:
      return "hashed";
    case Trust::kBenchCa:
      return "bench-ca";
  }
  return "?";
}
const char* Describe(Trust t) {
  switch (t) {
    case Trust::kSystem:
      return "the system's (bundle and hashed names) with the bench CA added";
    case Trust::kBundle:
      return "the system's bundle with the bench CA, no hashed names";
    case Trust::kHashed:
      return "the system's hashed names with the bench CA's, no bundle";
    case Trust::kBenchCa:
      return "the bench CA alone (bundle and hashed name)";
  }
  return "?";
}

// One cycle of the large-zone scenario, measured once it has ended.
struct ZoneCycle {
  long rss_kb = 0, rss_anon_kb = 0, hwm_kb = 0;  // VmRSS, RssAnon, VmHWM
  int list_requests = 0;  // Record.List requests (pages) in the cycle
  int updates = 0;        // Record.Ddns requests in the cycle
  int checks = 0;         // echo requests in the cycle
  double cpu_ms = 0;      // the first cycle's counts from the program's start
  double wall_ms = 0;     // from the signal (the start) to its last line
};

// What one run measured; sent from the run's process to the parent as is.
struct Figures {
  bool ok = false;
  char error[512] = {};
  double start_cpu_ms = 0;  // from the start to the window (first cycle)
  double cpu_ms = 0;        // in the window
  long rss_anon_kb = 0, rss_file_kb = 0, hwm_kb = 0;  // at the window's end
  long threads = 0, fds = 0;                          // at the window's end
  long max_threads = 0, max_fds = 0;  // most seen, sampled every second
  int handshakes = 0, resumed = 0;    // in the window, all stand-ins
  int checks = 0;                     // address checks in the window
  int updates = 0;                    // update requests in the window
  long idle_wakeups = 0;  // times scheduled in the idle windows
  int idle_windows = 0;   // 20-second windows between cycles
  int api_requests = 0;   // every request to the provider in the window
  // The provider's requests in the window (path and body of each, in
  // order), hashed: equal for two programs that sent the same requests.
  unsigned long long api_digest = 0;
  // The key-exchange group of most of the window's handshakes.
  char group[32] = {};
  // The interface scenario: from each change of the address to its update
  // request, in ms; -1 when none came within kChangeWait.
  double change_ms[kInterfaceChanges] = {};
  int changes = 0;
  // The large-zone scenario.
  ZoneCycle zone_cycles[kMaxZoneCycles] = {};
  int zone_cycle_count = 0;
  long zone_json_bytes = 0;  // the records as the stand-in writes them
};

struct Settings {
  std::string vexal, inadyn, floor, log_dir;
  int cycles = 10;
  int keep_alive = 5;
  Trust trust = Trust::kSystem;
  int zone_records = kZoneRecords;  // large-zone
  int zone_cycles = 3;              // large-zone
};

std::string Address(int n) { return "198.51.100." + std::to_string(n); }

// ------------------------------------------------------------ /proc

struct ProcStatus {
  long rss_kb = -1, rss_anon_kb = -1, rss_file_kb = -1, hwm_kb = -1, threads = -1;
};

ProcStatus ReadStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "VmRSS:") s.rss_kb = value;
    if (key == "RssAnon:") s.rss_anon_kb = value;
    if (key == "RssFile:") s.rss_file_kb = value;
    if (key == "VmHWM:") s.hwm_kb = value;
    if (key == "Threads:") s.threads = value;
  }
  return s;
}

long CountFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Times each live thread has been scheduled onto a CPU (the third field
// of /proc/PID/task/TID/schedstat): one per wake-up.
std::map<long, long> ReadTimeslices(pid_t pid) {
  std::map<long, long> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    long long run_ns, wait_ns;
    long slices;
    if (in >> run_ns >> wait_ns >> slices) {
      out[std::atol(it->path().filename().c_str())] = slices;
    }
  }
  return out;
}

// The process's CPU time: every thread's run time, ended threads included
// (the per-thread schedstat run time summed by the kernel), in ms.
std::optional<double> ProcessCpuMs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// ------------------------------------------------------------ one run

struct World {
  std::unique_ptr<testing_support::TestPki> pki;
  std::unique_ptr<testing_support::Standin> api, echo, dyndns;

  int Handshakes() const {
    return api->Handshakes() + echo->Handshakes() + dyndns->Handshakes();
  }
  int Resumed() const {
    return api->ResumedHandshakes() + echo->ResumedHandshakes() +
           dyndns->ResumedHandshakes();
  }
  int Checks() const { return static_cast<int>(echo->Requests().size()); }
  // The key-exchange group of most handshakes so far, all stand-ins.
  std::string Group() const {
    std::map<std::string, int> all;
    for (const auto* server : {api.get(), echo.get(), dyndns.get()}) {
      for (const auto& [name, n] : server->Groups()) all[name] += n;
    }
    std::string most = "none";
    int most_n = 0;
    for (const auto& [name, n] : all) {
      if (n > most_n) most = name, most_n = n;
    }
    return most;
  }
  int Updates() const {
    int n = 0;
    for (const auto& r : api->Requests()) n += r.path == "/Record.Ddns";
    for (const auto& r : dyndns->Requests()) n += r.path == "/nic/update";
    return n;
  }
};

// The trust store directory the programs see, at `out`, laid out as
// `trust` says (see the top of the file). The system's parts are copies of
// the real ones, as large, so that loading them costs what it costs outside
// the bench. Returns `out`.
vexal::Result<std::string> TrustStore(const testing_support::TestPki& pki, Trust trust,
                                      const std::string& out) {
  namespace fs = std::filesystem;
  constexpr char kBundleName[] = "ca-certificates.crt";
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return vexal::Fail("cannot make " + out + ": " + ec.message());
  const fs::path system_dir = testing_support::kSystemCaDir;
  if (trust == Trust::kSystem || trust == Trust::kHashed) {
    // The hashed names are symbolic links into /usr/share, kept as such.
    for (fs::directory_iterator it(system_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (trust == Trust::kHashed && it->path().filename() == kBundleName) continue;
      fs::copy(it->path(), out / it->path().filename(), fs::copy_options::copy_symlinks, ec);
      if (ec) break;
    }
  } else if (trust == Trust::kBundle) {
    fs::copy_file(system_dir / kBundleName, fs::path(out) / kBundleName, ec);
  }
  if (ec) return vexal::Fail("cannot copy " + system_dir.string() + ": " + ec.message());
  std::ifstream in(pki.ca_file());
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) return vexal::Fail("cannot read " + pki.ca_file());
  if (trust != Trust::kHashed) {
    std::ofstream(out + "/" + kBundleName, std::ios::app) << pem;
  }
  if (trust == Trust::kBundle) return out;
  // "<hash>.0", or the first free "<hash>.N" in a copy of the system's.
  const std::string hashed = pki.HashedName();
  const std::string stem = hashed.substr(0, hashed.find('.'));
  int n = 0;
  while (fs::exists(out + "/" + stem + "." + std::to_string(n), ec)) ++n;
  if (!(std::ofstream(out + "/" + stem + "." + std::to_string(n)) << pem)) {
    return vexal::Fail("cannot write " + out);
  }
  return out;
}

// The OpenSSL settings the programs run with, as Debian 12 ships them
// (/etc/ssl/openssl.cnf without its comments): no list of groups, so a
// client leads with OpenSSL's own first group, X25519, as on a user's
// machine, whatever this machine's settings say. Written into `dir`;
// returns the environment that names it.
vexal::Result<std::vector<std::string>> StockOpenSslSettings(const std::string& dir) {
  const std::string path = dir + "/openssl.cnf";
  if (!(std::ofstream(path) << "openssl_conf = openssl_init\n"
                               "[openssl_init]\n"
                               "providers = provider_sect\n"
                               "ssl_conf = ssl_sect\n"
                               "[provider_sect]\n"
                               "default = default_sect\n"
                               "[default_sect]\n"
                               "activate = 1\n"
                               "[ssl_sect]\n"
                               "system_default = system_default_sect\n"
                               "[system_default_sect]\n"
                               "CipherString = DEFAULT:@SECLEVEL=2\n")) {
    return vexal::Fail("cannot write " + path);
  }
  return std::vector<std::string>{"OPENSSL_CONF=" + path};
}

// The provider's requests from the `from`th on, hashed (FNV-1a over each
// one's path and body).
unsigned long long RequestDigest(const testing_support::Standin& api, size_t from) {
  unsigned long long h = 14695981039346656037ull;
  const std::vector<testing_support::RecordedRequest> requests = api.Requests();
  for (size_t i = from; i < requests.size(); ++i) {
    for (const std::string* part : {&requests[i].path, &requests[i].body}) {
      for (const unsigned char c : *part + "\n") h = (h ^ c) * 1099511628211ull;
    }
  }
  return h;
}

// Enters the namespaces and starts the stand-ins. The calling process must
// be single-threaded.
vexal::Result<World> BuildWorld(const Settings& settings) {
  if (auto entered = testing_support::EnterPrivateNetwork(); !entered) {
    return std::unexpected(entered.error());
  }
  World world;
  auto pki = testing_support::TestPki::Create("footprint bench CA");
  if (!pki) return std::unexpected(pki.error());
  world.pki = std::move(*pki);
  auto cert = world.pki->IssueServer("server", {kApiHost, kEchoHost, kDyndnsHost}, {});
  if (!cert) return std::unexpected(cert.error());
  auto trust = TrustStore(*world.pki, settings.trust, world.pki->dir() + "/certs");
  if (!trust) return std::unexpected(trust.error());
  if (auto bound = testing_support::BindFile(*trust, testing_support::kSystemCaDir); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto mapped = testing_support::MapNames(
          world.pki->dir(),
          {{kApiHost, "127.0.0.2"}, {kEchoHost, "127.0.0.3"}, {kDyndnsHost, "127.0.0.4"}});
      !mapped) {
    return std::unexpected(mapped.error());
  }
  auto start = [&](const char* address, bool dyndns2,
                   std::unique_ptr<testing_support::Standin>& server) -> vexal::Status {
    testing_support::Options options;
    options.host = address;
    options.port = 443;
    options.cert_file = cert->cert_file;
    options.key_file = cert->key_file;
    options.echo_text = Address(1);
    options.keep_alive = std::chrono::seconds(settings.keep_alive);
    options.dyndns2 = dyndns2;
    server = std::make_unique<testing_support::Standin>(options);
    return server->Start();
  };
  if (auto s = start("127.0.0.2", false, world.api); !s) return std::unexpected(s.error());
  if (auto s = start("127.0.0.3", false, world.echo); !s) return std::unexpected(s.error());
  if (auto s = start("127.0.0.4", true, world.dyndns); !s) return std::unexpected(s.error());
  world.api->SetZone("example.com", {testing_support::MakeRecord("101", "home", "A", "192.0.2.1")});
  return world;
}

std::vector<std::string> WriteProgramConfig(Program program, Scenario scenario,
                                            const Settings& settings, const std::string& dir) {
  if (program == Program::kVexal) {
    const std::string path = dir + "/vexal.ini";
    std::ofstream(path) << "[common]\nid = " << kTokenId << "\ntoken = " << kTokenText << "\n"
                        << (scenario == Scenario::kInterface
                                ? std::string("ipv4 = interface:") + kWan + "\n"
                                : std::string())
                        << "\n[domain<0>]\ndomain = example.com\nprefix = home\n"
                        << (scenario == Scenario::kLargeZone
                                ? "\n[domain<1>]\ndomain = example.com\nprefix = office\n"
                                : "");
    return {settings.vexal, "-c", path};
  }
  if (program == Program::kFloor) {
    const std::string path = dir + "/floor-token";
    std::ofstream(path) << kTokenId << "," << kTokenText << "\n";
    return {settings.floor, std::string("https://") + kEchoHost + "/",
            std::string("https://") + kApiHost, path, "example.com", "home"};
  }
  const std::string path = dir + "/inadyn.conf";
  std::ofstream(path) << "period = " << kPeriodSeconds << "\n"
                      << "verify-address = false\n"
                      << "custom bench {\n"
                      << "    username = bench\n"
                      << "    password = secret\n"
                      << "    ssl = true\n"
                      << "    checkip-server = " << kEchoHost << "\n"
                      << "    checkip-path = /\n"
                      << "    checkip-ssl = true\n"
                      << "    ddns-server = " << kDyndnsHost << "\n"
                      << "    ddns-path = \"/nic/update?hostname=%h&myip=%i\"\n"
                      << "    hostname = home.example.com\n"
                      << "}\n";
  std::filesystem::create_directories(dir + "/cache");
  return {settings.inadyn, "-n", "-f", path, "--cache-dir=" + dir + "/cache", "--no-pidfile"};
}

void SetError(Figures& f, const std::string& text) {
  std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
}

// The path of a run's file in the log directory, without its extension:
// "<scenario>-<program>", and "-<layout>" unless the trust store is the
// system's.
std::string LogStem(const Settings& settings, Program program, Scenario scenario) {
  std::string stem = settings.log_dir + "/" + Name(scenario) + "-" + Name(program);
  if (settings.trust != Trust::kSystem) stem += std::string("-") + Name(settings.trust);
  return stem;
}

void SaveLog(const Settings& settings, Program program, Scenario scenario,
             const ChildProcess& child) {
  if (settings.log_dir.empty()) return;
  std::ofstream(LogStem(settings, program, scenario) + ".log")
      << "--- standard output\n" << child.Stdout() << "--- standard error\n" << child.Stderr();
}

// How long a change of the interface's address may take to reach the
// provider before it counts as lost.
constexpr auto kChangeWait = 5s;

// The time from a change of the interface's address to its update request,
// kInterfaceChanges times: the change at 5, 7, ... s after a tick of the
// program's grid (which starts at `t0`), after `from` seconds, so that no
// tick comes between a change and its update. Returns "" or what failed.
std::string MeasureChanges(World& world, SteadyTime t0, int from, Figures& f) {
  int first = from + kPeriodSeconds;
  first -= first % kPeriodSeconds;
  first += 5;
  for (int k = 0; k < kInterfaceChanges; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(first + 2 * k));
    const std::string old_address = Address(1 + k), new_address = Address(2 + k);
    const SteadyTime changed = std::chrono::steady_clock::now();
    auto done = testing_support::RunIp("addr add " + new_address + "/32 dev " + kWan);
    if (done) done = testing_support::RunIp("addr del " + old_address + "/32 dev " + kWan);
    if (!done) return done.error().text;
    f.change_ms[k] = -1;
    while (std::chrono::steady_clock::now() < changed + kChangeWait && f.change_ms[k] < 0) {
      for (const auto& r : world.api->Requests()) {
        if (r.path == "/Record.Ddns" && r.body.ends_with("&value=" + new_address)) {
          f.change_ms[k] =
              std::chrono::duration<double, std::milli>(r.received - changed).count();
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    ++f.changes;
  }
  return "";
}

// The large-zone scenario's zone: `count` A records with the fields
// DNSPod lists and a remark of about 40 bytes (a page of 3,000 is about
// 1 MB, as in dnspod_bench), the last two the hosts home and office,
// which hold an address the echo never gives.
std::vector<testing_support::Json> LargeZone(int count) {
  std::vector<testing_support::Json> records;
  records.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count - 2; ++i) {
    testing_support::Json r = testing_support::MakeRecord(
        std::to_string(1'600'000'000 + i), "host-" + std::to_string(i), "A",
        "198.18." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    r["remark"] = "record number " + std::to_string(i) + " of the benchmark zone";
    records.push_back(std::move(r));
  }
  records.push_back(testing_support::MakeRecord("1599999001", "home", "A", "192.0.2.1"));
  records.push_back(testing_support::MakeRecord("1599999002", "office", "A", "192.0.2.1"));
  return records;
}

// Outcome lines of hosts ("refresh succeeded" or "refresh failed") that
// vexal has written so far, and how many of them are failures.
std::pair<int, int> HostLines(const ChildProcess& child) {
  int lines = 0, failed = 0;
  for (const std::string& line : child.StderrLines()) {
    if (line.find("刷新成功") != std::string::npos) ++lines;
    if (line.find("刷新失败") != std::string::npos) ++lines, ++failed;
  }
  return {lines, failed};
}

// vexal alone against one large zone; see the top of the file.
Figures RunLargeZone(const Settings& settings) {
  constexpr Program program = Program::kVexal;
  constexpr Scenario scenario = Scenario::kLargeZone;
  constexpr int kHosts = 2;
  Figures f;
  auto built = BuildWorld(settings);
  if (!built) {
    SetError(f, "cannot build the private network: " + built.error().text);
    return f;
  }
  World& world = *built;
  {
    std::vector<testing_support::Json> zone = LargeZone(settings.zone_records);
    // As the stand-in writes them: non-ASCII characters escaped.
    using Json = testing_support::Json;
    f.zone_json_bytes = static_cast<long>(
        Json(zone).dump(-1, ' ', true, Json::error_handler_t::replace).size());
    world.api->SetZone("example.com", std::move(zone));
  }
  const std::vector<std::string> argv =
      WriteProgramConfig(program, scenario, settings, world.pki->dir());
  const auto count = [&world](const char* path) {
    int n = 0;
    for (const auto& r : world.api->Requests()) n += r.path == path;
    return n;
  };

  const auto environment = StockOpenSslSettings(world.pki->dir());
  if (!environment) {
    SetError(f, environment.error().text);
    return f;
  }

  ChildProcess child(argv, ChildProcess::StderrMode::kRead, *environment);
  if (!child.started()) {
    SetError(f, "cannot start " + argv[0]);
    return f;
  }
  const pid_t pid = child.pid();
  SteadyTime started = std::chrono::steady_clock::now();
  double cpu0 = 0;
  int lists0 = 0, updates0 = 0, checks0 = 0;
  for (int k = 0; k < settings.zone_cycles; ++k) {
    if (k > 0) {
      // A new address, so that both hosts need the zone listed again.
      world.echo->SetEchoText(Address(1 + k));
      lists0 = count("/Record.List");
      updates0 = count("/Record.Ddns");
      checks0 = world.Checks();
      cpu0 = ProcessCpuMs(pid).value_or(-1);
      started = std::chrono::steady_clock::now();
      child.Signal(SIGUSR2);
    }
    // The cycle has ended when both hosts' lines are out; then its worker
    // has let go of the listing once the CPU clock stands still.
    const SteadyTime deadline = started + 60s;
    std::pair<int, int> lines = HostLines(child);
    while (lines.first < kHosts * (k + 1) && std::chrono::steady_clock::now() < deadline &&
           child.Running()) {
      std::this_thread::sleep_for(5ms);
      lines = HostLines(child);
    }
    const SteadyTime ended = std::chrono::steady_clock::now();
    if (lines.first < kHosts * (k + 1) || lines.second > 0) {
      SetError(f, "cycle " + std::to_string(k + 1) + ": " +
                      (lines.second > 0 ? "a host was not updated"
                       : child.Running() ? "no line for both hosts within 60 s"
                                         : "vexal ended early") +
                      "; see its log");
      child.Kill();
      SaveLog(settings, program, scenario, child);
      return f;
    }
    std::optional<double> cpu = ProcessCpuMs(pid);
    for (int still = 0; still < 2 && cpu && ended + 3s > std::chrono::steady_clock::now();) {
      std::this_thread::sleep_for(100ms);
      const std::optional<double> now = ProcessCpuMs(pid);
      still = now == cpu ? still + 1 : 0;
      cpu = now;
    }
    const ProcStatus status = ReadStatus(pid);
    ZoneCycle& c = f.zone_cycles[k];
    c.rss_kb = status.rss_kb;
    c.rss_anon_kb = status.rss_anon_kb;
    c.hwm_kb = status.hwm_kb;
    c.list_requests = count("/Record.List") - lists0;
    c.updates = count("/Record.Ddns") - updates0;
    c.checks = world.Checks() - checks0;
    c.cpu_ms = cpu.value_or(-1) - cpu0;
    c.wall_ms = std::chrono::duration<double, std::milli>(ended - started).count();
    f.zone_cycle_count = k + 1;
    if (!cpu || cpu0 < 0) {
      SetError(f, "cannot read the CPU clock of " + argv[0]);
      child.Kill();
      SaveLog(settings, program, scenario, child);
      return f;
    }
  }
  if (!settings.log_dir.empty()) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream(LogStem(settings, program, scenario) + ".smaps") << smaps.rdbuf();
  }
  f.threads = ReadStatus(pid).threads;
  f.fds = CountFds(pid);
  child.Kill();
  SaveLog(settings, program, scenario, child);
  f.ok = true;
  return f;
}

Figures Run(Program program, Scenario scenario, const Settings& settings) {
  if (scenario == Scenario::kLargeZone) return RunLargeZone(settings);
  Figures f;
  auto built = BuildWorld(settings);
  if (!built) {
    SetError(f, "cannot build the private network: " + built.error().text);
    return f;
  }
  World& world = *built;
  if (scenario == Scenario::kInterface) {
    // The interface holds the address the echo stand-in would give, as a
    // subnet of its own: taking away the first address of a subnet takes
    // the others of that subnet with it.
    auto made = testing_support::AddInterface(kWan);
    if (made) made = testing_support::RunIp("addr add " + Address(1) + "/32 dev " + kWan);
    if (!made) {
      SetError(f, made.error().text);
      return f;
    }
  }
  const std::vector<std::string> argv =
      WriteProgramConfig(program, scenario, settings, world.pki->dir());
  const auto environment = StockOpenSslSettings(world.pki->dir());
  if (!environment) {
    SetError(f, environment.error().text);
    return f;
  }

  ChildProcess child(argv, ChildProcess::StderrMode::kRead, *environment);
  if (!child.started()) {
    SetError(f, "cannot start " + argv[0]);
    return f;
  }
  const pid_t pid = child.pid();
  const SteadyTime t0 = std::chrono::steady_clock::now();
  const int window_start = kPeriodSeconds / 2;
  const int window_end = window_start + settings.cycles * kPeriodSeconds;

  double cpu0 = 0;
  int handshakes0 = 0, resumed0 = 0, checks0 = 0, updates0 = 0, api0 = 0;
  std::map<long, long> idle_from;
  int next_address = 2;
  for (int t = 1; t <= window_end; ++t) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    if (!child.Running()) {
      SetError(f, std::string(Name(program)) + " ended early; see its log");
      SaveLog(settings, program, scenario, child);
      return f;
    }
    const long threads = ReadStatus(pid).threads, fds = CountFds(pid);
    f.max_threads = std::max(f.max_threads, threads);
    f.max_fds = std::max(f.max_fds, fds);

    const int phase = t % kPeriodSeconds;
    if (t == window_start) {
      cpu0 = ProcessCpuMs(pid).value_or(-1);
      f.start_cpu_ms = cpu0;
      handshakes0 = world.Handshakes();
      resumed0 = world.Resumed();
      checks0 = world.Checks();
      updates0 = world.Updates();
      api0 = static_cast<int>(world.api->Requests().size());
    }
    // Idle windows: from 5 s to 25 s after each cycle inside the window.
    if (t > kPeriodSeconds && t + kPeriodSeconds / 2 < window_end) {
      if (phase == 5) idle_from = ReadTimeslices(pid);
      if (phase == 25 && !idle_from.empty()) {
        for (const auto& [tid, slices] : ReadTimeslices(pid)) {
          auto before = idle_from.find(tid);
          f.idle_wakeups += slices - (before == idle_from.end() ? 0 : before->second);
        }
        ++f.idle_windows;
        idle_from.clear();
      }
    }
    if (scenario == Scenario::kChanging && phase == window_start && t < window_end) {
      world.echo->SetEchoText(Address(next_address++));
    }
  }

  const std::optional<double> cpu1 = ProcessCpuMs(pid);
  const ProcStatus status = ReadStatus(pid);
  if (!settings.log_dir.empty()) {
    // Per mapping, for a closer look at where the memory goes.
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream(LogStem(settings, program, scenario) + ".smaps")
        << smaps.rdbuf();
  }
  f.cpu_ms = cpu1.value_or(-1) - cpu0;
  f.rss_anon_kb = status.rss_anon_kb;
  f.rss_file_kb = status.rss_file_kb;
  f.hwm_kb = status.hwm_kb;
  f.threads = status.threads;
  f.fds = CountFds(pid);
  f.handshakes = world.Handshakes() - handshakes0;
  f.resumed = world.Resumed() - resumed0;
  f.checks = world.Checks() - checks0;
  f.updates = world.Updates() - updates0;
  f.api_requests = static_cast<int>(world.api->Requests().size()) - api0;
  f.api_digest = RequestDigest(*world.api, static_cast<size_t>(api0));
  std::snprintf(f.group, sizeof f.group, "%s", world.Group().c_str());
  if (scenario == Scenario::kInterface) {
    if (std::string failed = MeasureChanges(world, t0, window_end, f); !failed.empty()) {
      SetError(f, failed);
      child.Kill();
      SaveLog(settings, program, scenario, child);
      return f;
    }
  }
  child.Kill();
  SaveLog(settings, program, scenario, child);
  if (!cpu1 || cpu0 < 0) {
    SetError(f, "cannot read the CPU clock of " + argv[0]);
    return f;
  }
  f.ok = true;
  return f;
}

// One run of RunJobs.
struct Job {
  Program program = Program::kVexal;
  Scenario scenario = Scenario::kUnchanged;
  Settings settings = {};
  std::chrono::seconds delay{0};  // before its world is built
};

// Runs each job in a process of its own (so each enters namespaces of its
// own), all at once; returns their figures in the order given.
std::vector<Figures> RunJobs(const std::vector<Job>& jobs) {
  std::vector<std::pair<pid_t, int>> runs;
  for (const Job& job : jobs) {
    int fds[2];
    // Close-on-exec: the measured programs must not hold it open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      close(fds[0]);
      std::this_thread::sleep_for(job.delay);
      const Figures f = Run(job.program, job.scenario, job.settings);
      const ssize_t written = write(fds[1], &f, sizeof f);
      _exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    runs.emplace_back(pid, fds[0]);
  }
  std::vector<Figures> out;
  for (auto [pid, fd] : runs) {
    Figures f;
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&f);
    while (got < sizeof f) {
      const ssize_t n = read(fd, bytes + got, sizeof f - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    waitpid(pid, nullptr, 0);
    if (got != sizeof f) {
      f = Figures{};
      SetError(f, "the run ended without figures");
    }
    out.push_back(f);
  }
  return out;
}

// The programs in one scenario, all at once; their figures in the order
// given.
std::vector<Figures> RunTogether(const std::vector<Program>& programs, Scenario scenario,
                                 const Settings& settings) {
  std::vector<Job> jobs;
  for (Program program : programs) jobs.push_back({program, scenario, settings});
  return RunJobs(jobs);
}

// vexal alone with the address unchanged, once per layout of the trust
// store, the runs 3 s apart; their figures in the order of kTrusts.
std::vector<Figures> RunTrustLayouts(const Settings& settings) {
  std::vector<Job> jobs;
  for (Trust trust : kTrusts) {
    Job job{Program::kVexal, Scenario::kUnchanged, settings,
            std::chrono::seconds(3 * static_cast<int>(jobs.size()))};
    job.settings.trust = trust;
    jobs.push_back(job);
  }
  return RunJobs(jobs);
}

// ------------------------------------------------------------ output

std::optional<long> StrippedSize(const std::string& path) {
  char out[] = "/tmp/footprint-strip-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::vector<std::string> args = {"strip", "-o", out, path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  std::optional<long> size;
  int status = 0;
  if (posix_spawnp(&pid, "strip", nullptr, nullptr, argv.data(), environ) == 0 &&
      waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    struct stat st {};
    if (stat(out, &st) == 0) size = static_cast<long>(st.st_size);
  }
  unlink(out);
  return size;
}

std::string Ratio(double a, double b) {
  if (b <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

void PrintHeader() {
  std::printf("%-10s %-7s %9s %9s %8s %8s %7s %8s %9s %10s %9s %7s %s\n", "scenario",
              "program", "CPU/cycle", "CPU start", "RssAnon", "RssFile", "VmHWM", "threads",
              "open fds", "TLS hs/cyc", "idle wake", "upd/cyc", "TLS group");
  std::printf("%-10s %-7s %9s %9s %8s %8s %7s %8s %9s %10s %9s %7s\n", "", "", "ms", "ms", "kB",
              "kB", "kB", "idle/max", "idle/max", "(resumed)", "per 20 s", "");
}

void PrintRow(Scenario scenario, Program program, const Figures& f, int cycles) {
  if (!f.ok) {
    std::printf("%-10s %-7s failed: %s\n", Name(scenario), Name(program), f.error);
    return;
  }
  char threads[32], fds[32], hs[32], wake[32];
  std::snprintf(threads, sizeof threads, "%ld/%ld", f.threads, f.max_threads);
  std::snprintf(fds, sizeof fds, "%ld/%ld", f.fds, f.max_fds);
  std::snprintf(hs, sizeof hs, "%.1f (%.1f)", f.handshakes / double(cycles),
                f.resumed / double(cycles));
  std::snprintf(wake, sizeof wake, "%.1f",
                f.idle_windows > 0 ? static_cast<double>(f.idle_wakeups) / f.idle_windows : -1.0);
  std::printf("%-10s %-7s %9.2f %9.1f %8ld %8ld %7ld %8s %9s %10s %9s %7.1f %s\n",
              Name(scenario), Name(program), f.cpu_ms / cycles, f.start_cpu_ms, f.rss_anon_kb,
              f.rss_file_kb, f.hwm_kb, threads, fds, hs, wake, f.updates / double(cycles),
              f.group);
  if (f.checks != cycles) {
    std::printf("%-10s %-7s note: %d address checks in %d cycles\n", "", "", f.checks, cycles);
  }
}

void PrintRatios(Scenario scenario, const Figures& v, const Figures& i, int cycles) {
  if (!v.ok || !i.ok) return;
  std::printf("%-10s %-7s %9s %9s %8s %8s %7s %8s %9s %10s\n", Name(scenario), "ratio",
              Ratio(v.cpu_ms, i.cpu_ms).c_str(), Ratio(v.start_cpu_ms, i.start_cpu_ms).c_str(),
              Ratio(double(v.rss_anon_kb), double(i.rss_anon_kb)).c_str(),
              Ratio(double(v.rss_file_kb), double(i.rss_file_kb)).c_str(),
              Ratio(double(v.hwm_kb), double(i.hwm_kb)).c_str(),
              Ratio(double(v.threads), double(i.threads)).c_str(),
              Ratio(double(v.fds), double(i.fds)).c_str(),
              Ratio(v.handshakes / double(cycles), i.handshakes / double(cycles)).c_str());
}

// vexal against the floor program (footprint_floor.c) in one scenario:
// the ratios vexal/floor, and a note when the two did not send the provider
// the same requests (the floor then measures something else).
void PrintFloorRatios(Scenario scenario, const Figures& v, const Figures& floor, int cycles) {
  if (!v.ok || !floor.ok) return;
  std::printf("%-10s %-7s %9s %9s %8s %8s %7s %8s %9s %10s\n", Name(scenario), "v/floor",
              Ratio(v.cpu_ms, floor.cpu_ms).c_str(),
              Ratio(v.start_cpu_ms, floor.start_cpu_ms).c_str(),
              Ratio(double(v.rss_anon_kb), double(floor.rss_anon_kb)).c_str(),
              Ratio(double(v.rss_file_kb), double(floor.rss_file_kb)).c_str(),
              Ratio(double(v.hwm_kb), double(floor.hwm_kb)).c_str(),
              Ratio(double(v.threads), double(floor.threads)).c_str(),
              Ratio(double(v.fds), double(floor.fds)).c_str(),
              Ratio(v.handshakes / double(cycles), floor.handshakes / double(cycles)).c_str());
  if (v.api_digest != floor.api_digest || v.checks != floor.checks) {
    std::printf("%-10s %-7s note: the floor's requests differ from vexal's (%d and %d provider "
                "requests, %d and %d address checks)\n",
                "", "", floor.api_requests, v.api_requests, floor.checks, v.checks);
  }
}

// The interface scenario's figures, with their targets.
void PrintInterface(const Figures& f, int cycles) {
  std::printf("\ninterface: vexal with \"ipv4 = interface:%s\", %d cycles with the address "
              "unchanged\n", kWan, cycles);
  if (!f.ok) {
    std::printf("  failed: %s\n", f.error);
    return;
  }
  std::printf("  CPU per unchanged cycle %.3f ms (target 0.05 ms or less), at start %.1f ms\n",
              f.cpu_ms / cycles, f.start_cpu_ms);
  std::printf("  idle wake-ups per 20 s %.1f (target 0)\n",
              f.idle_windows > 0 ? static_cast<double>(f.idle_wakeups) / f.idle_windows : -1.0);
  std::printf("  in those cycles: %d echo requests, %d provider requests, %d TLS handshakes "
              "(target none)\n",
              f.checks, f.api_requests, f.handshakes);
  std::printf("  RssAnon %ld kB, VmHWM %ld kB, threads %ld (most %ld), open fds %ld (most %ld)\n",
              f.rss_anon_kb, f.hwm_kb, f.threads, f.max_threads, f.fds, f.max_fds);
  std::vector<double> times;
  int lost = 0;
  std::string each;
  for (int k = 0; k < f.changes; ++k) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.0f", k == 0 ? "" : " ", f.change_ms[k]);
    each += one;
    if (f.change_ms[k] < 0) {
      ++lost;
    } else {
      times.push_back(f.change_ms[k]);
    }
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("  no change of the address reached the provider\n");
    return;
  }
  const size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("  from ip addr to the update request, %d changes: median %.0f ms, worst %.0f ms "
              "(target 1000 ms or less)%s\n",
              f.changes, median, times.back(),
              lost > 0 ? ("; " + std::to_string(lost) + " never came").c_str() : "");
  std::printf("  each (ms): %s\n", each.c_str());
}

// The trust scenario's table: one row per layout.
void PrintTrustLayouts(const std::vector<Figures>& figures, int cycles) {
  std::printf("\ntrust: vexal alone, address unchanged, %d cycles per layout of the trust "
              "store\n", cycles);
  std::printf("%-9s %9s %9s %8s %7s %10s  %s\n", "layout", "CPU/cycle", "CPU start", "RssAnon",
              "VmHWM", "TLS hs/cyc", "the trust store directory");
  std::printf("%-9s %9s %9s %8s %7s %10s\n", "", "ms", "ms", "kB", "kB", "(resumed)");
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    const Trust trust = kTrusts[i];
    if (!f.ok) {
      std::printf("%-9s failed: %s\n", Name(trust), f.error);
      continue;
    }
    char hs[32];
    std::snprintf(hs, sizeof hs, "%.1f (%.1f)", f.handshakes / double(cycles),
                  f.resumed / double(cycles));
    std::printf("%-9s %9.2f %9.1f %8ld %7ld %10s  %s\n", Name(trust), f.cpu_ms / cycles,
                f.start_cpu_ms, f.rss_anon_kb, f.hwm_kb, hs, Describe(trust));
    if (f.checks != cycles) {
      std::printf("%-9s note: %d address checks in %d cycles\n", "", f.checks, cycles);
    }
  }
}

// The large-zone scenario's table: one row per cycle.
void PrintLargeZone(const Figures& f, const Settings& settings) {
  const int pages = (settings.zone_records + 2999) / 3000;
  std::printf("\nlarge-zone: vexal alone, one zone of %d A records (%d page%s of Record.List, "
              "%.1f MB of records as JSON), its two hosts the last two records; each cycle "
              "after the first begun by SIGUSR2 with a new address at the echo\n",
              settings.zone_records, pages, pages == 1 ? "" : "s",
              static_cast<double>(f.zone_json_bytes) / 1e6);
  std::printf("%-5s %8s %8s %8s %11s %7s %9s %8s\n", "cycle", "VmRSS", "RssAnon", "VmHWM",
              "Record.List", "updates", "CPU", "time");
  std::printf("%-5s %8s %8s %8s %11s %7s %9s %8s\n", "", "kB", "kB", "kB", "(pages)", "", "ms",
              "ms");
  for (int k = 0; k < f.zone_cycle_count; ++k) {
    const ZoneCycle& c = f.zone_cycles[k];
    std::printf("%-5d %8ld %8ld %8ld %11d %7d %9.1f %8.0f\n", k + 1, c.rss_kb, c.rss_anon_kb,
                c.hwm_kb, c.list_requests, c.updates, c.cpu_ms, c.wall_ms);
    if (c.checks != 1) {
      std::printf("%-5s note: %d address checks in this cycle\n", "", c.checks);
    }
  }
  if (!f.ok) {
    std::printf("  failed: %s\n", f.error);
    return;
  }
  std::printf("cycle 1 runs at start: its CPU and time count from the program's start (loading "
              "the configuration and the trust store included); memory is read once the "
              "cycle's CPU clock stands still. At the end: %ld threads, %ld open fds\n",
              f.threads, f.fds);
}

int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "footprint_bench: %s\n"
               "usage: footprint_bench --vexal PATH --inadyn PATH [--floor PATH] [--cycles N]\n"
               "         [--scenario unchanged|changing|both|interface|trust|large-zone|all]\n"
               "         [--keep-alive S] [--trust system|bundle|hashed|bench-ca]\n"
               "         [--zone-records N] [--zone-cycles N] [--log-dir DIR]\n"
               "\"all\" (the default) is unchanged, changing and interface; trust and\n"
               "large-zone run only when named, and need no --inadyn. large-zone: a zone of\n"
               "--zone-records A records (30000, 2 to 30000) and --zone-cycles cycles\n"
               "(3, 1 to %d) begun at once by SIGUSR2; a few seconds.\n",
               problem.c_str(), kMaxZoneCycles);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string which = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--vexal") {
      settings.vexal = value;
    } else if (flag == "--inadyn") {
      settings.inadyn = value;
    } else if (flag == "--floor") {
      settings.floor = value;
    } else if (flag == "--cycles") {
      settings.cycles = std::atoi(value.c_str());
    } else if (flag == "--scenario") {
      which = value;
    } else if (flag == "--keep-alive") {
      settings.keep_alive = std::atoi(value.c_str());
    } else if (flag == "--trust") {
      const auto known = std::find_if(std::begin(kTrusts), std::end(kTrusts),
                                      [&](Trust t) { return value == Name(t); });
      if (known == std::end(kTrusts)) return Usage("unknown trust store " + value);
      settings.trust = *known;
    } else if (flag == "--zone-records") {
      settings.zone_records = std::atoi(value.c_str());
    } else if (flag == "--zone-cycles") {
      settings.zone_cycles = std::atoi(value.c_str());
    } else if (flag == "--log-dir") {
      settings.log_dir = value;
    } else {
      return Usage("unknown option " + flag);
    }
  }
  if (which != "all" && which != "both" && which != "unchanged" && which != "changing" &&
      which != "interface" && which != "trust" && which != "large-zone") {
    return Usage("unknown scenario " + which);
  }
  const bool vexal_alone = which == "interface" || which == "trust" || which == "large-zone";
  if (settings.vexal.empty() || (settings.inadyn.empty() && !vexal_alone)) {
    return Usage("both programs are needed");
  }
  if (settings.cycles < 2) return Usage("at least two cycles");
  // vexal reads ten pages of 3,000 records at most: a host beyond them is
  // not found.
  if (settings.zone_records < 2 || settings.zone_records > 30000) {
    return Usage("--zone-records: 2 to 30000");
  }
  if (settings.zone_cycles < 1 || settings.zone_cycles > kMaxZoneCycles) {
    return Usage("--zone-cycles: 1 to " + std::to_string(kMaxZoneCycles));
  }
  if (!settings.log_dir.empty()) std::filesystem::create_directories(settings.log_dir);

  std::vector<Scenario> scenarios;
  if (which == "all" || which == "both" || which == "unchanged") {
    scenarios.push_back(Scenario::kUnchanged);
  }
  if (which == "all" || which == "both" || which == "changing") {
    scenarios.push_back(Scenario::kChanging);
  }
  const bool interface = which == "all" || which == "interface";
  const bool trust = which == "trust";
  const bool large_zone = which == "large-zone";
  if (large_zone) {
    std::printf("%d cycles, the first at start, each further one begun by SIGUSR2 as soon as "
                "the one before has ended; stand-ins keep idle connections %d s; trust store: "
                "%s\n",
                settings.zone_cycles, settings.keep_alive, Describe(settings.trust));
  } else {
    std::printf("%d cycles of %d s per program and scenario; stand-ins keep idle connections "
                "%d s; trust store: %s\n",
                settings.cycles, kPeriodSeconds, settings.keep_alive,
                trust ? "each layout in turn" : Describe(settings.trust));
  }
  std::fflush(stdout);

  int failures = 0;
  std::vector<std::pair<Scenario, std::vector<Figures>>> results;
  for (Scenario scenario : scenarios) {
    std::fprintf(stderr, "footprint_bench: scenario \"%s\", about %d s\n", Name(scenario),
                 kPeriodSeconds / 2 + settings.cycles * kPeriodSeconds + 2);
    std::vector<Program> programs = {Program::kVexal, Program::kInadyn};
    if (!settings.floor.empty()) programs.push_back(Program::kFloor);
    auto figures = RunTogether(programs, scenario, settings);
    for (const auto& f : figures) failures += f.ok ? 0 : 1;
    results.emplace_back(scenario, std::move(figures));
  }
  Figures interface_figures;
  if (interface) {
    std::fprintf(stderr, "footprint_bench: scenario \"interface\", about %d s\n",
                 (settings.cycles + 2) * kPeriodSeconds);
    interface_figures = RunTogether({Program::kVexal}, Scenario::kInterface, settings)[0];
    failures += interface_figures.ok ? 0 : 1;
  }
  std::vector<Figures> trust_figures;
  if (trust) {
    std::fprintf(stderr, "footprint_bench: scenario \"trust\", about %d s\n",
                 kPeriodSeconds / 2 + settings.cycles * kPeriodSeconds + 3 * 3 + 2);
    trust_figures = RunTrustLayouts(settings);
    for (const auto& f : trust_figures) failures += f.ok ? 0 : 1;
  }
  Figures zone_figures;
  if (large_zone) {
    std::fprintf(stderr, "footprint_bench: scenario \"large-zone\", %d records, %d cycles\n",
                 settings.zone_records, settings.zone_cycles);
    zone_figures = RunTogether({Program::kVexal}, Scenario::kLargeZone, settings)[0];
    failures += zone_figures.ok ? 0 : 1;
  }

  if (!results.empty()) {
    std::printf("\n");
    PrintHeader();
  }
  for (const auto& [scenario, figures] : results) {
    PrintRow(scenario, Program::kVexal, figures[0], settings.cycles);
    PrintRow(scenario, Program::kInadyn, figures[1], settings.cycles);
    PrintRatios(scenario, figures[0], figures[1], settings.cycles);
    if (figures.size() > 2) {
      PrintRow(scenario, Program::kFloor, figures[2], settings.cycles);
      PrintFloorRatios(scenario, figures[0], figures[2], settings.cycles);
    }
  }
  if (interface) PrintInterface(interface_figures, settings.cycles);
  if (trust) PrintTrustLayouts(trust_figures, settings.cycles);
  if (large_zone) PrintLargeZone(zone_figures, settings);
  if (settings.inadyn.empty() || trust || large_zone) return failures == 0 ? 0 : 1;
  const auto vexal_size = StrippedSize(settings.vexal);
  const auto inadyn_size = StrippedSize(settings.inadyn);
  std::printf("\nstripped executable: vexal %ld bytes, inadyn %ld bytes, ratio %s\n",
              vexal_size.value_or(-1), inadyn_size.value_or(-1),
              Ratio(double(vexal_size.value_or(0)), double(inadyn_size.value_or(0))).c_str());
  if (!settings.floor.empty()) {
    std::printf("stripped executable: floor %ld bytes\n", StrippedSize(settings.floor).value_or(-1));
  }
  return failures == 0 ? 0 : 1;
}
