// vexal_soak: a long run of update cycles in one process, to show that
// nothing grows: resident memory, open descriptors, threads.
//
//   vexal_soak [cycles (10000)] [seed (1)] [faulty exchanges in % (5)]
//
// Everything is real but the clock and the log sink: the libcurl transport
// over TLS, the DNSPod client, the Updater and the schedule with its
// task starter, against the local stand-in (echo service and provider in
// one) on 127.0.0.1. A fake clock makes the 30-second ticks instant; each
// cycle runs on a task of its own, as in the program, and the next tick
// waits for it to end so that every cycle's lines can be predicted.
//
// The stand-in serves from a child process, driven through a socket pair:
// its pool of 32 server threads touches stacks and allocator caches as the
// threads first take connections, which would add a couple of MiB to the
// figures at random moments of the run and say nothing about vexal.
//
// The public address changes every 100 cycles. One host's record is
// missing for the first half of every 100 cycles, so it fails and is tried
// again each cycle, then is updated, after which cycles find every host
// right and write the unchanged line. 5% of exchanges (chosen by a seeded
// generator) meet a quick fault: an HTML error page, truncated JSON, code
// "-1", a connection closed or reset in the middle of the body. Every
// cycle's lines are checked against what the exchanges it made allow.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
#include "vexal/dnspod.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"

namespace {

using testing_support::MakeRecord;

constexpr char kToken[] = "31337,50a4c0ffee50a4c0ffee50a4c0ff";
constexpr int kWarmUpCycles = 500;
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
  bool faulted = false;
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

  // Rolls for `request`, then makes it through the real transport.
  vexal::Result<std::string> Make(const testing_support::ScriptedHttp::Request& request) {
    rolls_.push_back(Roll(PathOf(request.url)));
    if (request.method == "GET") return real_.Get(request.url, request.max_reply);
    return real_.Post(request.url, request.content_type, request.body, request.max_reply);
  }

  // Whether each exchange since the last call met a fault, in order.
  std::vector<bool> TakeRolls() { return std::exchange(rolls_, {}); }
  long faults() const { return faults_; }
  long exchanges() const { return exchanges_; }

 private:
  bool Roll(const std::string& path) {
    ++exchanges_;
    if (std::uniform_real_distribution<double>(0, 1)(random_) >= rate_) {
      return false;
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
        {"code", "-1"},
        {"message", "Login fail, please check login info"},
        {"times", 1}};
    server_.InjectFault(path, fault);
    return true;
  }

  vexal::HttpClient& real_;
  RemoteStandin& server_;
  std::mt19937 random_;
  const double rate_;
  std::vector<bool> rolls_;
  long faults_ = 0;
  long exchanges_ = 0;
};

// The exchanges of the cycle that just ran.
std::vector<Exchange> TakeExchanges(testing_support::ScriptedHttp& http, FaultDice& dice) {
  const auto requests = http.TakeRequests();
  const std::vector<bool> rolls = dice.TakeRolls();
  std::vector<Exchange> out;
  for (size_t i = 0; i < requests.size(); ++i) {
    out.push_back(Exchange{PathOf(requests[i].url), requests[i].Field("domain"),
                           requests[i].Field("sub_domain"), i < rolls.size() && rolls[i]});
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

// What a cycle must have written, given the exchanges it made; updates
// `published` (the model of each host's last published address). The
// problem is empty unless the exchanges themselves are not what the cycle
// should make.
struct Expectation {
  std::vector<std::string> lines;
  std::string problem;
};

Expectation Expect(const std::vector<Exchange>& exchanges, const std::string& ip,
                   const std::vector<vexal::DomainConfig>& hosts, size_t missing_host,
                   bool missing, std::vector<std::string>& published) {
  Expectation out;
  size_t at = 0;
  if (exchanges.empty() || exchanges[0].path != "/") {
    out.problem = "the cycle did not start with the lookup";
    return out;
  }
  ++at;
  if (exchanges[0].faulted) {
    if (exchanges.size() != 1) out.problem = "exchanges after a failed lookup";
    return out;
  }
  bool all = true;
  for (const auto& p : published) all = all && p == ip;
  if (all) {
    out.lines.push_back(testing_support::UnchangedLine(ip));
  } else {
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (published[i] == ip) continue;
      if (at >= exchanges.size() || exchanges[at].path != "/Record.List" ||
          exchanges[at].domain != hosts[i].Domain) {
        out.problem = "host " + std::to_string(i) + " was not listed";
        return out;
      }
      bool ok = !exchanges[at++].faulted && !(i == missing_host && missing);
      if (ok && at < exchanges.size() && exchanges[at].path == "/Record.Ddns" &&
          exchanges[at].domain == hosts[i].Domain &&
          exchanges[at].sub_domain == hosts[i].Prefix) {
        ok = !exchanges[at++].faulted;
      }
      out.lines.push_back(
          testing_support::HostLine(ip, hosts[i].Prefix + "." + hosts[i].Domain, ok));
      if (ok) published[i] = ip;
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
  void WaitFor(long count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;
};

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
  auto real = vexal::NewCurlHttpClient(
      vexal::CurlOptions{std::chrono::milliseconds(10'000), vexal::DefaultUserAgent(),
                         (*pki)->ca_file()});
  // Every exchange goes to the real transport, through the dice.
  FaultDice dice(*real, server, seed, rate);
  testing_support::ScriptedHttp http;
  http.HandleOthers(
      [&dice](const testing_support::ScriptedHttp::Request& r) { return dice.Make(r); });
  vexal::DNSPod client(config.LoginToken, http, server.BaseUrl());
  testing_support::RecordingSink sink;
  vexal::Logger logger(sink);
  // A hosts only: the IPv6 echo is never asked.
  vexal::Updater updater(client, config, http, server.BaseUrl() + "/",
                         server.BaseUrl() + "/", logger);

  // Every tick is due at once: sleeping moves the time to the deadline.
  testing_support::FakeClock clock(testing_support::FakeClock::SleepLog::kDrop);
  Completion completion;
  long started = 0;
  // The program's own task starter; the tick waits for the task to end.
  vexal::TaskStarter starter = [&](vexal::Task task) {
    vexal::StartDetachedTask([&completion, task = std::move(task)] {
      task();
      completion.Done();
    });
    completion.WaitFor(++started);
  };
  vexal::Schedule schedule(clock, starter, [&updater] { updater.UpdateDnspodRecords(); });

  std::vector<std::string> published(hosts.size());
  long failures = 0, lines = 0, unchanged = 0, updated = 0, failed = 0, silent = 0;
  std::string first_failure;
  Figures warm{};
  const auto began = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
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

    if (cycle == 0) {
      schedule.Start();
    } else {
      schedule.Step();
    }

    const std::vector<Exchange> exchanges = TakeExchanges(http, dice);
    const std::vector<std::string> got = Messages(sink.Take());
    const Expectation want =
        Expect(exchanges, Address(epoch), hosts, ghost, missing, published);
    lines += static_cast<long>(got.size());
    silent += got.empty();
    for (const auto& l : got) {
      unchanged += l.find("没有变化") != std::string::npos;
      updated += l.find("刷新成功") != std::string::npos;
      failed += l.find("刷新失败") != std::string::npos;
    }
    if (!want.problem.empty() || got != want.lines) {
      ++failures;
      if (first_failure.empty()) {
        first_failure = "cycle " + std::to_string(cycle) + ": " + want.problem + " wrote";
        for (const auto& l : got) first_failure += " [" + l + "]";
        first_failure += ", want";
        for (const auto& l : want.lines) first_failure += " [" + l + "]";
      }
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
  std::printf("  TLS handshakes at the stand-in %d (%d resumed)\n",
              stats.value("handshakes", -1), stats.value("resumed", -1));
  Print("start", start);
  Print("after warm-up", warm);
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
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
