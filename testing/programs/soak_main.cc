// vexal_soak: a long run of update cycles in one process, to show that
// nothing grows: resident memory, open descriptors, threads.
//
//   vexal_soak [cycles (10000)] [seed (1)] [faulty exchanges in % (5)]
//
// Everything is real but the clock and the log sink: the libcurl transport
// over TLS, the DNSPod client, the Updater and the schedule with its
// task starter, against the local stand-in (echo service and provider in
// one) on 127.0.0.1. A fake clock makes the 30-second ticks instant; each
// cycle runs on the program's kept cycle workers, and the next tick waits
// for it to end so that every cycle's lines can be predicted. The heap's
// figure is exact only without glibc's per-thread cache of freed blocks
// (tools/check-soak runs it with GLIBC_TUNABLES=glibc.malloc.tcache_count=0):
// with it, the kept worker's cache holds what the last cycle freed.
//
// The stand-in serves from a child process, driven through a socket pair:
// its pool of 32 server threads touches stacks and allocator caches as the
// threads first take connections, which would add a couple of MiB to the
// figures at random moments of the run and say nothing about vexal.
//
// The public address changes every 100 cycles. One host's record is
// missing for the first half of every 100 cycles, so it fails and is tried
// again after 1, 2, 4 ... 32 cycles, until a try after the record is back
// updates it, after which cycles find every host right and write the
// unchanged line. 5% of exchanges (chosen by a seeded generator) meet a
// quick fault: an HTML error page, truncated JSON, code "3" (unknown
// error), a connection closed or reset in the middle of the body. Every
// cycle's lines are checked against what the exchanges it made allow,
// and which hosts it tried against the back-off rules.
//
// For 200 cycles from a quarter of the run, the log's sink blocks (as
// standard error into a pipe nobody reads would): every cycle must still
// end, none of its lines may come out meanwhile, and once the sink is
// released the lines must come whole and in order up to the logger's
// backlog, followed by the line that counts the ones dropped.
//
// For 200 cycles from the first change of address past half the run, the
// provider refuses the token (code "-1", as DNSPod does for a bad login)
// and the exchanges meet no other fault. The client must hold off: one
// refused request, the hold line, the hosts left failing without a
// request, then no request at all until the hold is over (5 minutes, then
// 10, 20, 40, 60 of the fake clock, which moves 30 s a cycle), a single
// probe, and so on; after the phase the first probe past the hold finds
// the token good again and the hosts are updated.
//
// For 200 cycles from three quarters of the run, every fifth cycle is one
// that a signal starts instead of a tick, in turn SIGUSR2 (a check),
// SIGUSR1 (forget what was published: every host is listed again) and
// SIGHUP (the configuration file read again and put in force, the same
// hosts keeping their state), through the schedule's own handling of
// signals and the program's own work for each. The signals come from the
// fake signal source, at the fake clock's time; each cycle's lines are
// checked as those of the ticks are, the forced ones against hosts that
// start afresh.
//
// Prints resident memory, descriptors and threads at the start, after the
// warm-up and at the end, and exits with 1 when a cycle's lines are wrong
// or anything grew beyond the bounds below.

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/doubles.h"
#include "testing/log_lines.h"
#include "testing/standin.h"
#include "testing/test_pki.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/http.h"
#include "vexal/kept_clients.h"
#include "vexal/logger.h"
#include "vexal/notify.h"
#include "vexal/schedule.h"
#include "vexal/service.h"

namespace {

using testing_support::MakeRecord;

constexpr char kToken[] = "31337,50a4c0ffee50a4c0ffee50a4c0ff";
constexpr int kWarmUpCycles = 500;
// The cycles during which the log's sink blocks: from a quarter of the run.
constexpr int kBlockedLogCycles = 200;
// The cycles during which the provider refuses the token.
constexpr int kRefusedTokenCycles = 200;
// The cycles among which signals start every fifth: from three quarters
// of the run.
constexpr int kSignalCycles = 200;
constexpr int kSignalEvery = 5;
// How long a cycle may take before the run counts it as stuck.
constexpr auto kCycleDeadline = std::chrono::seconds(60);
constexpr int kCyclesPerAddress = 100;
constexpr double kDefaultFaultRate = 0.05;

// Bounds on growth from the end of the warm-up to the end of the run.
//
// Heap in use (bytes handed out by malloc and not freed, from mallinfo2):
// 64 KiB. After the warm-up every cache (TLS sessions, pooled connections,
// the record cache, the per-host addresses) is full, so live memory stays
// flat; runs show a few KiB of drift in the allocator's per-thread caches
// (+6 to +9 KiB over 10,000 cycles, +17 KiB over 100,000). A leak of the
// smallest block (32 bytes) once per cycle would add 300 KiB; once per
// faulty exchange (about 750 in a run), any block of 96 bytes or more
// would pass the bound too.
constexpr long kHeapGrowthKiB = 64;
// Resident memory: 1 MiB. Besides live memory it counts what the
// allocator keeps after frees: each cycle's task is a new thread, whose
// first allocation may land in another arena than the last task's while
// that one is still ending, and the arenas keep some freed memory each
// (+250 to +350 KiB over 10,000 cycles; +40 KiB with a single arena). A
// steady leak the heap figure cannot see, such as a thread stack or an
// mmap per cycle, would pass 1 MiB within a few hundred cycles.
constexpr long kRssGrowthKiB = 1024;
// Descriptors: the transport keeps at most 4 idle handles, each with at
// most one open connection (the stand-in runs in a process of its own), so
// the count between cycles moves by at most 4; as much again is allowed for
// what libcurl holds open only for a moment, such as a resolver's pipe.
constexpr int kFdSlack = 8;
// Threads: a cycle's task ends before the next tick; once they are gone
// the count is back where it was.
constexpr int kThreadSlack = 0;

// ----------------------------------------------------------- measuring

long StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

struct Figures {
  long rss_kib;
  long anon_kib;  // the part of it that is not mapped files (code)
  long heap_kib;  // bytes the allocator has handed out and not got back
  int fds;
  long threads;
};

long HeapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Threads of ended tasks take a moment to go; wait until the count stops
// falling (at most a second).
Figures Measure() {
  long threads = StatusField("Threads");
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long now = StatusField("Threads");
    if (now == threads && i >= 5) break;
    threads = now;
  }
  return Figures{StatusField("VmRSS"), StatusField("RssAnon"), HeapInUseKiB(),
                 OpenDescriptors(), threads};
}

void Print(const char* when, const Figures& f) {
  std::printf("  %-14s VmRSS %6ld KiB (anonymous %6ld KiB)   heap in use %5ld KiB   "
              "descriptors %2d   threads %ld\n",
              when, f.rss_kib, f.anon_kib, f.heap_kib, f.fds, f.threads);
}

// ------------------------------------------------------ the stand-in

// The stand-in in a child process. Commands go as one JSON line each and
// are answered with one line; used from one thread.
class RemoteStandin {
 public:
  // Forks the child, which serves `options`; the calling process must
  // still be single-threaded. Fails when the stand-in does not start.
  static vexal::Result<std::unique_ptr<RemoteStandin>> Start(
      const testing_support::Options& options) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return vexal::Fail("socketpair failed");
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return vexal::Fail("fork failed");
    if (pid == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      Serve(options, fds[1]);
    }
    close(fds[1]);
    auto remote = std::unique_ptr<RemoteStandin>(new RemoteStandin(pid, fds[0]));
    const std::string ready = remote->ReadLine();
    if (ready.rfind("ready ", 0) != 0) return vexal::Fail("stand-in: " + ready);
    remote->base_url_ = "https://127.0.0.1:" + ready.substr(6);
    return remote;
  }

  ~RemoteStandin() {
    close(fd_);  // the child stops at the end of its input
    int status;
    waitpid(pid_, &status, 0);
  }

  const std::string& BaseUrl() const { return base_url_; }

  void SetEchoText(const std::string& text) { Call({{"op", "echo"}, {"text", text}}); }
  void SetToken(const std::string& token) { Call({{"op", "token"}, {"token", token}}); }
  void SetZone(const std::string& domain, const std::vector<testing_support::Json>& records) {
    Call({{"op", "zone"}, {"domain", domain}, {"records", records}});
  }
  void SetRecord(const std::string& domain, const testing_support::Json& record) {
    Call({{"op", "record"}, {"domain", domain}, {"record", record}});
  }
  void InjectFault(const std::string& path, const testing_support::Json& fault) {
    Call({{"op", "fault"}, {"path", path}, {"fault", fault}});
  }
  // {"handshakes": n, "resumed": n}
  testing_support::Json Stats() { return testing_support::Json::parse(Call({{"op", "stats"}})); }

 private:
  RemoteStandin(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  std::string Call(const testing_support::Json& command) {
    const std::string line = command.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    return ReadLine();
  }

  std::string ReadLine() { return ReadLineFrom(fd_, buffer_); }

  static std::string ReadLineFrom(int fd, std::string& buffer) {
    for (;;) {
      const size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  [[noreturn]] static void Serve(const testing_support::Options& options, int fd) {
    auto reply = [fd](const std::string& text) {
      const std::string line = text + "\n";
      if (write(fd, line.data(), line.size()) < 0) _exit(1);
    };
    testing_support::Standin server(options);
    if (auto started = server.Start(); !started) {
      reply(started.error().text);
      _exit(1);
    }
    reply("ready " + std::to_string(server.port()));
    std::string buffer;
    for (;;) {
      const std::string line = ReadLineFrom(fd, buffer);
      if (line.empty()) break;
      const testing_support::Json command = testing_support::Json::parse(line, nullptr, false);
      const std::string op = command.is_object() ? command.value("op", "") : "";
      if (op == "echo") {
        server.SetEchoText(command["text"].get<std::string>());
      } else if (op == "token") {
        server.SetToken(command["token"].get<std::string>());
      } else if (op == "zone") {
        server.SetZone(command["domain"].get<std::string>(),
                       command["records"].get<std::vector<testing_support::Json>>());
      } else if (op == "record") {
        server.SetRecord(command["domain"].get<std::string>(), command["record"]);
      } else if (op == "fault") {
        auto fault = testing_support::Fault::FromJson(command["fault"]);
        if (!fault) {
          reply(fault.error().text);
          continue;
        }
        server.InjectFault(command["path"].get<std::string>(), *fault);
      } else if (op == "stats") {
        server.ClearRequests();
        reply(testing_support::Json{{"handshakes", server.Handshakes()},
                            {"resumed", server.ResumedHandshakes()}}
                  .dump());
        continue;
      } else {
        reply("unknown command: " + line);
        continue;
      }
      // Nothing of the requests is used: keep the child's memory flat too.
      server.ClearRequests();
      reply("ok");
    }
    server.Stop();
    _exit(0);
  }

  const pid_t pid_;
  const int fd_;
  std::string buffer_;
  std::string base_url_;
};

// -------------------------------------------------------------- fakes

// One exchange as the cycle made it.
struct Exchange {
  std::string path;
  std::string domain, sub_domain;  // from the form
  std::string fault;               // the kind of fault injected; "" for none
  bool faulted() const { return !fault.empty(); }
  // A fault that ends the connection before the whole reply is read.
  bool unreachable() const {
    return fault == "close_mid_body" || fault == "reset_mid_body";
  }
};

std::string PathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Makes exchanges through the real transport, each with a fault injected
// into the stand-in for its path, at random, just before it is made.
// Used by one cycle at a time.
class FaultDice {
 public:
  FaultDice(vexal::HttpClient& real, RemoteStandin& server, unsigned seed, double rate)
      : real_(real), server_(server), random_(seed), rate_(rate) {}

  // While paused, no exchange meets a fault.
  void Pause(bool paused) { paused_ = paused; }

  // Rolls for `request`, then makes it through the real transport.
  vexal::Result<std::string> Make(const testing_support::ScriptedHttp::Request& request) {
    rolls_.push_back(Roll(PathOf(request.url)));
    if (request.method == "GET") return real_.Get(request.url, request.max_reply);
    return real_.Post(request.url, request.content_type, request.body, request.max_reply);
  }

  // The fault each exchange since the last call met ("" for none), in
  // order.
  std::vector<std::string> TakeRolls() { return std::exchange(rolls_, {}); }
  long faults() const { return faults_; }
  long exchanges() const { return exchanges_; }

 private:
  // Injects a fault at random; returns its kind, "" for none.
  std::string Roll(const std::string& path) {
    ++exchanges_;
    if (paused_ || std::uniform_real_distribution<double>(0, 1)(random_) >= rate_) {
      return "";
    }
    ++faults_;
    const bool echo = path == "/";
    // For the echo service: an error page or half an address are no
    // address; for the provider: what the JSON reader or the status check
    // refuses. Both: a connection that ends in the middle of the body.
    static const char* const kEcho[] = {"body", "truncated_json", "close_mid_body",
                                        "reset_mid_body"};
    static const char* const kApi[] = {"html", "truncated_json", "code",
                                       "close_mid_body", "reset_mid_body"};
    const size_t n = echo ? std::size(kEcho) : std::size(kApi);
    const size_t pick = std::uniform_int_distribution<size_t>(0, n - 1)(random_);
    const testing_support::Json fault = {
        {"kind", (echo ? kEcho : kApi)[pick]},
        {"status", 502},
        {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>\n"},
        // Not a code that holds the client: that is another test's subject.
        {"code", "3"},
        {"message", "Unknown error"},
        {"times", 1}};
    server_.InjectFault(path, fault);
    return (echo ? kEcho : kApi)[pick];
  }

  vexal::HttpClient& real_;
  RemoteStandin& server_;
  std::mt19937 random_;
  const double rate_;
  std::vector<std::string> rolls_;
  bool paused_ = false;
  long faults_ = 0;
  long exchanges_ = 0;
};

// The exchanges of the cycle that just ran.
std::vector<Exchange> TakeExchanges(testing_support::ScriptedHttp& http, FaultDice& dice) {
  const auto requests = http.TakeRequests();
  const std::vector<std::string> rolls = dice.TakeRolls();
  std::vector<Exchange> out;
  for (size_t i = 0; i < requests.size(); ++i) {
    out.push_back(Exchange{PathOf(requests[i].url), requests[i].Field("domain"),
                           requests[i].Field("sub_domain"),
                           i < rolls.size() ? rolls[i] : ""});
  }
  return out;
}

// The messages of `lines`: without the time stamp "YYYY/MM/DD HH:MM:SS "
// and the newline.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string_view message = line;
    if (message.size() > 20) message.remove_prefix(20);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out.emplace_back(message);
  }
  return out;
}

// ------------------------------------------------------------ checking

// What the cycles know of one host, kept the way the program is meant to:
// the address last published, and the back-off at the address of the
// latest answered failures.
struct HostModel {
  std::string published;
  std::string failed_at;
  int failures = 0;
  long next_try = 0;  // the first cycle number that tries it at failed_at
};

// The client's hold, in cycles: none is on before cycle `until`'s tick
// (the fake clock moves 30 s a cycle), and the next lasts `minutes`.
struct HoldModel {
  long until = 0;
  int minutes = 5;
  long refused = 0;  // requests the provider refused
  long holds = 0;    // hold lines expected
};

// What a cycle must have written, given the exchanges it made; updates the
// model of each host and of the hold. `tick` is the number of ticks taken
// by the cycle's time (a cycle that a signal started comes between two);
// `number` counts the cycles that got an address, this one included
// if it did. While `refusing`, the provider refuses the token (and the
// exchanges meet no fault). The problem is empty unless the exchanges
// themselves are not what the cycle should make.
struct Expectation {
  std::vector<std::string> lines;
  std::string problem;
};

Expectation Expect(const std::vector<Exchange>& exchanges, const std::string& ip,
                   const std::vector<vexal::DomainConfig>& hosts, size_t missing_host,
                   bool missing, std::vector<HostModel>& model, long& number, long tick,
                   bool refusing, HoldModel& hold) {
  Expectation out;
  size_t at = 0;
  if (exchanges.empty() || exchanges[0].path != "/") {
    out.problem = "the cycle did not start with the lookup";
    return out;
  }
  ++at;
  if (exchanges[0].faulted()) {
    if (exchanges.size() != 1) out.problem = "exchanges after a failed lookup";
    return out;
  }
  ++number;
  bool all = true;
  for (const auto& h : model) all = all && h.published == ip;
  if (all) {
    out.lines.push_back(testing_support::UnchangedLine(ip));
  } else if (tick < hold.until) {
    // On hold: no request, no line.
  } else {
    bool held = false;  // a reply of this cycle began a hold
    std::map<std::string, const Exchange*> zones;  // zone -> its listing
    for (size_t i = 0; i < hosts.size(); ++i) {
      HostModel& h = model[i];
      if (h.published == ip) continue;
      if (h.failed_at == ip && number < h.next_try) continue;  // backing off
      const std::string host_name = hosts[i].Prefix + "." + hosts[i].Domain;
      if (held || refusing) {
        // The first host's listing is refused and begins a hold; the hosts
        // after it fail without a request. Neither counts as the host's
        // failure.
        if (!held) {
          if (at >= exchanges.size() || exchanges[at].path != "/Record.List" ||
              exchanges[at].domain != hosts[i].Domain) {
            out.problem = "host " + std::to_string(i) + " was not listed";
            return out;
          }
          ++at;
          ++hold.refused;
        }
        out.lines.push_back(testing_support::HostLine(ip, host_name, false));
        if (!held) {
          out.lines.push_back(testing_support::HoldLine("-1", hold.minutes));
          ++hold.holds;
          hold.until = tick + 2L * hold.minutes;
          hold.minutes = std::min(2 * hold.minutes, 60);
          held = true;
        }
        if (h.failed_at == ip) h.next_try = number + 1;
        continue;
      }
      // A zone is listed once in a cycle, when its first host comes; its
      // other hosts use that listing, or its failure.
      const Exchange* listed = nullptr;
      if (const auto zone = zones.find(hosts[i].Domain); zone != zones.end()) {
        listed = zone->second;
      } else {
        if (at >= exchanges.size() || exchanges[at].path != "/Record.List" ||
            exchanges[at].domain != hosts[i].Domain) {
          out.problem = "host " + std::to_string(i) + " was not listed";
          return out;
        }
        listed = &exchanges[at++];
        zones.emplace(hosts[i].Domain, listed);
      }
      const Exchange& list = *listed;
      if (!list.faulted()) hold.minutes = 5;  // a reply with code "1"
      bool ok = !list.faulted() && !(i == missing_host && missing);
      bool unreachable = list.unreachable();
      if (ok && at < exchanges.size() && exchanges[at].path == "/Record.Ddns" &&
          exchanges[at].domain == hosts[i].Domain &&
          exchanges[at].sub_domain == hosts[i].Prefix) {
        const Exchange& ddns = exchanges[at++];
        ok = !ddns.faulted();
        unreachable = ddns.unreachable();
      }
      out.lines.push_back(testing_support::HostLine(ip, host_name, ok));
      if (ok) {
        h = HostModel{ip, "", 0, 0};
      } else if (!unreachable) {
        // DNSPod answered: wait 1, 2, 4, 8, 16, then 32 cycles.
        if (h.failed_at != ip) h.failures = 0;
        h.failed_at = ip;
        ++h.failures;
        h.next_try = number + (h.failures >= 6 ? 32 : 1L << (h.failures - 1));
      } else if (h.failed_at == ip) {
        h.next_try = number + 1;  // not reached: the next cycle tries again
      }
    }
  }
  if (at != exchanges.size()) out.problem = "exchanges beyond the cycle's work";
  return out;
}

std::string Address(int epoch) {
  return "198.51.100." + std::to_string(epoch % 250 + 1);
}

// Waits for the end of each cycle task.
class Completion {
 public:
  void Done() {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  // False when the `count`-th task has not ended by kCycleDeadline.
  bool WaitFor(long count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kCycleDeadline, [&] { return done_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;
};

// The check of the lines written while the log was blocked, once it is
// released: `got` must be the first of `want`, in order, then the count of
// the others. Returns the problem, or "".
std::string CheckReleased(const std::vector<std::string>& got,
                          const std::vector<std::string>& want) {
  size_t kept = 0;
  while (kept < got.size() && kept < want.size() && got[kept] == want[kept]) ++kept;
  const std::string count =
      "日志输出受阻，丢弃了" + std::to_string(want.size() - kept) + "行";
  if (kept == want.size() && got.size() == kept) return "";
  if (got.size() == kept + 1 && got[kept] == count) {
    return kept > vexal::Logger::kBacklogLines
               ? ""
               : "only " + std::to_string(kept) + " lines kept, want the whole backlog";
  }
  return "after " + std::to_string(kept) + " of " + std::to_string(want.size()) +
         " lines: [" + (kept < got.size() ? got[kept] : std::string("nothing")) +
         "], want [" + count + "] and no more (" + std::to_string(got.size()) +
         " lines in all)";
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
  const double rate = argc > 3 ? std::atof(argv[3]) / 100 : kDefaultFaultRate;
  if (cycles <= kWarmUpCycles) {
    std::fprintf(stderr, "vexal_soak: run more than %d cycles\n", kWarmUpCycles);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto pki = testing_support::TestPki::Create("vexal soak CA");
  if (!pki) {
    std::fprintf(stderr, "vexal_soak: %s\n", pki.error().text.c_str());
    return 1;
  }
  auto cert = (*pki)->IssueServer("server", {"localhost"}, {"127.0.0.1"});
  if (!cert) {
    std::fprintf(stderr, "vexal_soak: %s\n", cert.error().text.c_str());
    return 1;
  }
  testing_support::Options options;
  options.cert_file = cert->cert_file;
  options.key_file = cert->key_file;
  options.token = kToken;
  // Idle connections stay open for the whole run, as a real provider's may.
  options.keep_alive = std::chrono::seconds(600);
  auto remote = RemoteStandin::Start(options);
  if (!remote) {
    std::fprintf(stderr, "vexal_soak: %s\n", remote.error().text.c_str());
    return 1;
  }
  RemoteStandin& server = **remote;
  const std::vector<vexal::DomainConfig> hosts = {{"example.com", "home"},
                                                  {"example.com", "nas"},
                                                  {"example.com", "ghost"},
                                                  {"example.net", "www"}};
  const size_t ghost = 2;  // missing for the first half of every address
  auto ghost_record = [] { return MakeRecord("13", "ghost", "A", "192.0.2.3"); };
  server.SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                 MakeRecord("12", "nas", "A", "192.0.2.2"),
                                 MakeRecord("14", "mail", "MX", "192.0.2.9")});
  server.SetZone("example.net", {MakeRecord("21", "www", "AAAA", "2001:db8::1"),
                                 MakeRecord("22", "www", "A", "192.0.2.4")});

  const Figures start = Measure();

  vexal::Config config{kToken, hosts};
  // The same configuration as a file, for the re-reads.
  const std::string config_file = (*pki)->dir() + "/soak.ini";
  {
    std::FILE* file = std::fopen(config_file.c_str(), "w");
    if (file == nullptr) {
      std::fprintf(stderr, "vexal_soak: cannot write %s\n", config_file.c_str());
      return 1;
    }
    const std::string token = kToken;
    std::fprintf(file, "[common]\nid = %s\ntoken = %s\n", token.substr(0, token.find(',')).c_str(),
                 token.substr(token.find(',') + 1).c_str());
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::fprintf(file, "[domain<%zu>]\ndomain = %s\nprefix = %s\n", i, hosts[i].Domain.c_str(),
                   hosts[i].Prefix.c_str());
    }
    std::fclose(file);
  }
  auto real = vexal::NewCurlHttpClient(
      vexal::CurlOptions{std::chrono::milliseconds(10'000), vexal::DefaultUserAgent(),
                         (*pki)->ca_file()});
  // Every exchange goes to the real transport, through the dice.
  FaultDice dice(*real, server, seed, rate);
  testing_support::ScriptedHttp http;
  http.HandleOthers(
      [&dice](const testing_support::ScriptedHttp::Request& r) { return dice.Make(r); });
  // Every tick is due at once: sleeping moves the time to the deadline. The
  // client's holds are timed by it too.
  testing_support::FakeClock clock(testing_support::FakeClock::SleepLog::kDrop);
  // The client of the account in use stays across re-reads, as in the program.
  vexal::KeptClients clients([&http, &server, &clock](const vexal::ProviderConfig& account) {
    return std::make_shared<vexal::DNSPod>(account.LoginToken, http, server.BaseUrl(), clock);
  });
  // Closed while the log is blocked: a write waits, as one to a full pipe
  // does.
  testing_support::RecordingSink sink;
  vexal::Logger logger(sink);
  // A hosts only: the IPv6 echo is never asked.
  vexal::Updater updater(
      clients.For(config.Account), config,
      vexal::EchoFamilies(http, server.BaseUrl() + "/", server.BaseUrl() + "/"),
      logger);

  Completion completion;
  long started = 0;
  // The program's own task starter (its kept cycle workers); the tick
  // waits for the task to end.
  vexal::CycleWorkers workers;
  vexal::TaskStarter starter = [&](vexal::Task task) {
    if (!workers.Start([&completion, task = std::move(task)] {
          task();
          completion.Done();
        })) {
      return false;
    }
    if (!completion.WaitFor(++started)) {
      std::printf("FAIL: cycle %ld did not end within %lld s\n", started - 1,
                  static_cast<long long>(kCycleDeadline.count()));
      std::fflush(stdout);
      std::_Exit(1);  // the stuck cycle still uses this frame's objects
    }
    return true;
  };
  // The program's own work for a tick and for each signal; no manager.
  const std::unique_ptr<vexal::ServiceManager> manager = vexal::NewNullServiceManager();
  long reloads = 0;
  vexal::Service service(
      updater, *manager, logger, clock,
      {[&config_file, &reloads] {
         ++reloads;
         return vexal::GetIniConfig(config_file);
       },
       [&http, &server](const vexal::Config&) {
         return vexal::EchoFamilies(http, server.BaseUrl() + "/", server.BaseUrl() + "/");
       },
       [&clients](const vexal::ProviderConfig& account) { return clients.For(account); },
       {}});
  vexal::Schedule schedule(clock, starter, [&service] { service.Cycle(); });
  testing_support::FakeSignals signals(clock, testing_support::FakeClock::SleepLog::kDrop);
  schedule.Listen(signals, [&service] { service.Force(); }, [&service] { service.Reload(); });

  std::vector<HostModel> model(hosts.size());
  long number = 0;  // cycles that got an address
  long failures = 0, lines = 0, unchanged = 0, updated = 0, failed = 0, silent = 0;
  std::string first_failure;
  const auto fail = [&](const std::string& problem) {
    ++failures;
    if (first_failure.empty()) first_failure = problem;
  };
  Figures warm{}, blocked{};
  const int block_from = cycles / 4, block_to = block_from + kBlockedLogCycles;
  std::vector<std::string> blocked_want;  // the lines of the blocked cycles
  long dropped = 0, blocked_lines = 0;
  // From the first change of address past half the run.
  const int refuse_from = (cycles / 2 + kCyclesPerAddress - 1) / kCyclesPerAddress *
                          kCyclesPerAddress;
  const int refuse_to = refuse_from + kRefusedTokenCycles;
  HoldModel hold;
  long hold_over = -1;  // the first cycle after the phase that updated a host
  // From three quarters of the run, when that is clear of the blocked log.
  const int signal_from = std::max(cycles * 3 / 4, block_to);
  const int signal_to = signal_from + kSignalCycles;
  long signalled[3] = {0, 0, 0};  // SIGUSR2, SIGUSR1, SIGHUP
  long ticks = 0;  // the ticks taken: the fake clock's time in periods
  const auto began = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const bool log_blocked = cycle >= block_from && cycle < block_to;
    if (cycle == block_from) sink.Close();
    const bool refusing = cycle >= refuse_from && cycle < refuse_to;
    if (cycle == refuse_from || cycle == refuse_to) {
      server.SetToken(refusing ? "31337,not-the-token" : kToken);
      dice.Pause(refusing);
    }
    const int epoch = cycle / kCyclesPerAddress;
    const int phase = cycle % kCyclesPerAddress;
    const bool missing = phase < kCyclesPerAddress / 2;
    if (phase == 0) {
      server.SetEchoText(Address(epoch) + "\n");
      server.SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                     MakeRecord("12", "nas", "A", "192.0.2.2"),
                                     MakeRecord("14", "mail", "MX", "192.0.2.9")});
    } else if (phase == kCyclesPerAddress / 2) {
      server.SetRecord("example.com", ghost_record());
    }

    const bool signalled_cycle =
        cycle >= signal_from && cycle < signal_to && (cycle - signal_from) % kSignalEvery == 0;
    if (cycle == 0) {
      schedule.Start();
    } else if (signalled_cycle) {
      static constexpr int kTurn[] = {SIGUSR2, SIGUSR1, SIGHUP};
      const int turn = (cycle - signal_from) / kSignalEvery % 3;
      if (kTurn[turn] == SIGUSR1) {
        for (HostModel& h : model) h = HostModel{};  // forgotten: all start afresh
      }
      ++signalled[turn];
      signals.Raise(kTurn[turn]);
      if (schedule.Step().what != vexal::Schedule::Stepped::What::kSignal) {
        fail("cycle " + std::to_string(cycle) + ": the signal was not taken");
      }
    } else {
      schedule.Step();
      ++ticks;
    }

    const std::vector<Exchange> exchanges = TakeExchanges(http, dice);
    const std::vector<std::string> got = Messages(sink.Take());
    const Expectation want =
        Expect(exchanges, Address(epoch), hosts, ghost, missing, model, number, ticks,
               refusing, hold);
    if (log_blocked) {
      // The cycle ended; its lines wait or are dropped.
      if (!want.problem.empty() || !got.empty()) {
        fail("cycle " + std::to_string(cycle) + ", log blocked: " + want.problem + " " +
             std::to_string(got.size()) + " lines came out");
      }
      blocked_want.insert(blocked_want.end(), want.lines.begin(), want.lines.end());
      if (cycle + 1 < block_to) continue;
      // Released: the lines kept (one being written and a full backlog),
      // then the count of the rest.
      blocked = Measure();
      const long before = sink.written();
      sink.Open();
      const size_t kept = std::min(blocked_want.size(), vexal::Logger::kBacklogLines + 1);
      sink.WaitWritten(before + static_cast<long>(kept) + (kept < blocked_want.size() ? 1 : 0),
                       kCycleDeadline);
      const std::vector<std::string> released = Messages(sink.Take());
      if (const std::string problem = CheckReleased(released, blocked_want); !problem.empty()) {
        fail("released log: " + problem);
      }
      dropped = static_cast<long>(blocked_want.size()) - static_cast<long>(kept);
      blocked_lines = static_cast<long>(blocked_want.size());
      // The soak's own memory is in the figures too.
      std::vector<std::string>().swap(blocked_want);
      for (const auto& l : released) {
        unchanged += l.find("没有变化") != std::string::npos;
        updated += l.find("刷新成功") != std::string::npos;
        failed += l.find("刷新失败") != std::string::npos;
      }
      continue;
    }
    if (cycle >= refuse_to && hold_over < 0 &&
        std::ranges::any_of(want.lines, [](const std::string& l) {
          return l.find("刷新成功") != std::string::npos;
        })) {
      hold_over = cycle;
    }
    lines += static_cast<long>(got.size());
    silent += got.empty();
    for (const auto& l : got) {
      unchanged += l.find("没有变化") != std::string::npos;
      updated += l.find("刷新成功") != std::string::npos;
      failed += l.find("刷新失败") != std::string::npos;
    }
    if (!want.problem.empty() || got != want.lines) {
      std::string problem = "cycle " + std::to_string(cycle) + ": " + want.problem + " wrote";
      for (const auto& l : got) problem += " [" + l + "]";
      problem += ", want";
      for (const auto& l : want.lines) problem += " [" + l + "]";
      fail(problem);
    }
    if (cycle + 1 == kWarmUpCycles) warm = Measure();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const Figures end = Measure();

  std::printf("vexal_soak: %d cycles in %.1f s (%.0f cycles/s), seed %u\n", cycles,
              seconds, cycles / seconds, seed);
  std::printf("  exchanges %ld, faulty %ld (%.1f%%)\n", dice.exchanges(), dice.faults(),
              100.0 * static_cast<double>(dice.faults()) /
                  static_cast<double>(dice.exchanges()));
  std::printf("  lines %ld: unchanged %ld, updated %ld, failed %ld; silent cycles %ld\n",
              lines, unchanged, updated, failed, silent);
  const testing_support::Json stats = server.Stats();
  std::printf("  log blocked for cycles %d to %d: %ld lines, %ld dropped and counted\n",
              block_from, block_to - 1, blocked_lines, dropped);
  std::printf("  token refused for cycles %d to %d: %ld requests refused, %ld holds; "
              "hosts updated again at cycle %ld\n",
              refuse_from, refuse_to - 1, hold.refused, hold.holds, hold_over);
  std::printf("  signals for cycles %d to %d: %ld SIGUSR2, %ld SIGUSR1, %ld SIGHUP "
              "(%ld files read)\n",
              signal_from, signal_to - 1, signalled[0], signalled[1], signalled[2], reloads);
  std::printf("  TLS handshakes at the stand-in %d (%d resumed)\n",
              stats.value("handshakes", -1), stats.value("resumed", -1));
  Print("start", start);
  Print("after warm-up", warm);
  Print("log blocked", blocked);
  Print("end", end);
  const long rss_growth = end.rss_kib - warm.rss_kib;
  const long heap_growth = end.heap_kib - warm.heap_kib;
  std::printf("  growth after warm-up: VmRSS %+ld KiB (bound %ld), heap in use %+ld KiB "
              "(bound %ld), descriptors %+d (bound +-%d), threads %+ld (bound +-%d)\n",
              rss_growth, kRssGrowthKiB, heap_growth, kHeapGrowthKiB, end.fds - warm.fds,
              kFdSlack, end.threads - warm.threads, kThreadSlack);

  bool ok = true;
  if (failures > 0) {
    std::printf("FAIL: %ld cycles wrote other lines than their exchanges allow; first: %s\n",
                failures, first_failure.c_str());
    ok = false;
  }
  if (rss_growth > kRssGrowthKiB) {
    std::printf("FAIL: resident memory grew by %ld KiB\n", rss_growth);
    ok = false;
  }
  if (heap_growth > kHeapGrowthKiB) {
    std::printf("FAIL: heap in use grew by %ld KiB\n", heap_growth);
    ok = false;
  }
  if (std::abs(end.fds - warm.fds) > kFdSlack) {
    std::printf("FAIL: open descriptors went from %d to %d\n", warm.fds, end.fds);
    ok = false;
  }
  if (std::abs(end.threads - warm.threads) > kThreadSlack) {
    std::printf("FAIL: threads went from %ld to %ld\n", warm.threads, end.threads);
    ok = false;
  }
  if (dice.faults() == 0 || updated == 0 || unchanged == 0 || failed == 0) {
    std::printf("FAIL: the run did not cover faults, updates, failures and unchanged cycles\n");
    ok = false;
  }
  if (signal_to <= cycles && (reloads != signalled[2] || signalled[1] == 0)) {
    std::printf("FAIL: the run did not cover the signals\n");
    ok = false;
  }
  if (refuse_to <= cycles && (hold.holds == 0 || hold_over < 0)) {
    std::printf("FAIL: the run did not cover a hold and the recovery after it\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
