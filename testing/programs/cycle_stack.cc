// cycle_stack: how deep an update cycle's stack goes, measured by painting.
//
//   cycle_stack
//
// Runs real update cycles on a thread whose stack (1 MiB, far more than a
// cycle gets in the program) is filled with a pattern before each step;
// after the step the lowest byte no longer holding the pattern shows how
// deep the step went. Everything is the program's own but the network: the
// libcurl transport with OpenSSL, the DNSPod client and the Updater,
// against the stand-ins in a private network (testing/world.h), whose host
// names glibc's getaddrinfo resolves through the hosts file. The steps take
// a cycle through its main and its error paths:
//
//   first cycle: two hosts updated, one already right, one missing
//   unchanged address
//   new address: every host updated again
//   new address, the API showing a certificate from an unknown CA
//   new address, the token refused: the hold begins
//   getaddrinfo of a name in the hosts file, of one that a DNS server
//   answers (a small one on loopback, named in /etc/resolv.conf of the
//   private network), and of one it knows nothing of
//
// The figures count from the top of the mapping, so they include what
// glibc keeps there for the thread (its descriptor and static TLS blocks).
// glibc lets a thread's alloca grow to a quarter of its stack, up to
// 64 KiB, so with kCycleStackSize (256 KiB and more) the program's threads
// may go as deep as this one does.
//
// Prints each step's depth, the deepest, and the stack size the program
// gives a cycle thread with the margin that leaves. Exits 1 when the
// margin is below 4 or a step did not go as expected, 77 when the private
// network cannot be made (needs root).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/log_lines.h"
#include "testing/netns.h"
#include "testing/doubles.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "vexal/build_config.h"
#include "vexal/clock.h"
#include "vexal/config.h"
#include "vexal/curl_http.h"
#include "vexal/cycle.h"
#include "vexal/provider/legacy.h"
#include "vexal/logger.h"
#include "vexal/schedule.h"

namespace {

using testing_support::MakeRecord;
using testing_support::World;

constexpr size_t kPaintedStack = 1024 * 1024;
constexpr unsigned char kPaint = 0xA5;
// The painting stops this far below the painter's own frame, which stays
// clear of memset's frame.
constexpr size_t kPainterReserve = 4096;

// The messages of `lines` (without time stamps or line ends).
std::vector<std::string> Messages(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    line = line.size() > 20 ? line.substr(20) : line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

struct Step {
  std::string name;
  std::function<void()> before;  // on the main thread
  std::function<void()> run;     // on the painted thread
  std::function<std::string()> check;  // "" when the step went as expected
  size_t depth = 0;
};

struct Painted {
  unsigned char* base = nullptr;  // lowest address of the mapping
  size_t size = 0;
  std::vector<Step>* steps = nullptr;
  size_t entry_depth = 0;  // from the top to the thread function's frame
  // Hand-over between the two threads: one step at a time.
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // steps released by the main thread
  size_t done = 0;     // steps finished by the painted thread
};

[[gnu::noinline]] void Paint(Painted& p) {
  unsigned char here;
  const auto limit = reinterpret_cast<uintptr_t>(&here) - kPainterReserve;
  std::memset(p.base, kPaint, limit - reinterpret_cast<uintptr_t>(p.base));
}

size_t Depth(const Painted& p) {
  size_t i = 0;
  while (i < p.size && p.base[i] == kPaint) ++i;
  return p.size - i;
}

void* Run(void* arg) {
  Painted& p = *static_cast<Painted*>(arg);
  unsigned char entry;
  p.entry_depth = static_cast<size_t>(p.base + p.size - &entry);
  for (size_t i = 0; i < p.steps->size(); ++i) {
    {
      std::unique_lock lock(p.mu);
      p.cv.wait(lock, [&] { return p.next > i; });
    }
    Paint(p);
    (*p.steps)[i].run();
    (*p.steps)[i].depth = Depth(p);
    std::lock_guard lock(p.mu);
    p.done = i + 1;
    p.cv.notify_all();
  }
  return nullptr;
}

// A DNS server on 127.0.0.53 port 53 for the resolver's real answer path:
// every A query for `known` is answered with 192.0.2.53, any other query
// with no answer (and the name error code for other names). Serves until
// the process ends.
constexpr char kDnsAddress[] = "127.0.0.53";
constexpr char kDnsName[] = "probe.vexal.example";

bool StartDnsServer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, kDnsAddress, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  std::thread([fd] {
    // The question's name in wire form.
    std::string known;
    for (std::string_view rest = kDnsName; !rest.empty();) {
      const size_t dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      known += static_cast<char>(label.size());
      known += label;
      rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    }
    known += '\0';
    unsigned char q[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
      if (n < 12) continue;
      size_t end = 12;  // past the question's name
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;  // the root label, type and class
      if (end > static_cast<size_t>(n)) continue;
      const std::string name(reinterpret_cast<char*>(q) + 12, end - 4 - 12);
      const int type = q[end - 4] << 8 | q[end - 3];
      const bool ours = name == known;
      std::string r(reinterpret_cast<char*>(q), end);
      r[2] = static_cast<char>(0x81);                  // a response, recursion desired
      r[3] = static_cast<char>(ours ? 0x80 : 0x83);    // recursion available; NXDOMAIN
      r[6] = 0;
      r[7] = ours && type == 1 ? 1 : 0;                // answers
      r[8] = r[9] = r[10] = r[11] = 0;                 // no authority, no additional
      if (ours && type == 1) {
        const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10,
                                        0, 4, 192, 0, 2, 53};
        r.append(reinterpret_cast<const char*>(answer), sizeof answer);
      }
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }).detach();
  return true;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n    " + l;
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto created = World::Create();  // while single-threaded
  if (!created) {
    std::printf("cycle_stack: cannot build the private network: %s\n",
                created.error().text.c_str());
    return 77;
  }
  World& world = **created;
  if (!world.StartApi() || !world.StartEcho()) {
    std::printf("cycle_stack: the stand-ins did not start\n");
    return 1;
  }
  world.api().SetZone("example.com", {MakeRecord("11", "home", "A", "192.0.2.1"),
                                      MakeRecord("12", "nas", "A", "198.51.100.7")});
  world.api().SetZone("example.net", {MakeRecord("21", "www", "A", "192.0.2.2")});
  world.echo().SetEchoText("198.51.100.7");
  // Names outside the hosts file go to the DNS server on loopback.
  const std::string resolv = world.dir() + "/resolv.conf";
  if (FILE* f = std::fopen(resolv.c_str(), "w")) {
    std::fprintf(f, "nameserver %s\noptions timeout:2 attempts:1\n", kDnsAddress);
    std::fclose(f);
  }
  if (!testing_support::BindFile(resolv, "/etc/resolv.conf") || !StartDnsServer()) {
    std::printf("cycle_stack: the DNS server did not start\n");
    return 1;
  }

  const vexal::Config config{testing_support::kLoginToken,
                             {{"example.com", "home"},
                              {"example.com", "nas"},
                              {"example.com", "ghost"},
                              {"example.net", "www"}}};
  vexal::CurlOptions options;
  options.user_agent = vexal::DefaultUserAgent();
  const std::unique_ptr<vexal::HttpClient> http = vexal::NewCurlHttpClient(options);
  vexal::DNSPod client(config.Account.LoginToken, *http, vexal::build::kApiUrl,
                       vexal::SteadyClock());
  testing_support::RecordingSink sink;
  vexal::Logger logger(sink);
  vexal::Updater updater(
      client, config,
      vexal::EchoFamilies(*http, vexal::build::kEchoUrl, vexal::build::kEcho6Url), logger);
  auto cycle = [&] { updater.UpdateRecords(); };
  auto lines_are = [&](std::vector<std::string> want) {
    return [&sink, want = std::move(want)]() -> std::string {
      const auto got = Messages(sink.Take());
      return got == want ? "" : "wrote:" + Join(got) + "\n  wanted:" + Join(want);
    };
  };
  using testing_support::FailedLine;
  using testing_support::UpdatedLine;
  int resolved = -1, answered = -1, unknown = -1;
  std::string answer;

  std::vector<Step> steps = {
      {"first cycle (updates, a missing record)", nullptr, cycle,
       lines_are({UpdatedLine("198.51.100.7", "home.example.com"),
                  UpdatedLine("198.51.100.7", "nas.example.com"),
                  FailedLine("198.51.100.7", "ghost.example.com"),
                  UpdatedLine("198.51.100.7", "www.example.net")})},
      {"same address", nullptr, cycle,
       lines_are({FailedLine("198.51.100.7", "ghost.example.com")})},
      {"new address", [&] { world.echo().SetEchoText("203.0.113.9"); }, cycle,
       lines_are({UpdatedLine("203.0.113.9", "home.example.com"),
                  UpdatedLine("203.0.113.9", "nas.example.com"),
                  FailedLine("203.0.113.9", "ghost.example.com"),
                  UpdatedLine("203.0.113.9", "www.example.net")})},
      {"certificate from an unknown CA",
       [&] {
         world.echo().SetEchoText("203.0.113.10");
         if (!world.StartApi(World::Cert::kOtherCa)) std::printf("restart failed\n");
       },
       cycle,
       lines_are({FailedLine("203.0.113.10", "home.example.com"),
                  FailedLine("203.0.113.10", "nas.example.com"),
                  FailedLine("203.0.113.10", "ghost.example.com"),
                  FailedLine("203.0.113.10", "www.example.net")})},
      {"token refused (hold)",
       [&] {
         if (!world.StartApi()) std::printf("restart failed\n");
         world.echo().SetEchoText("203.0.113.11");
         world.api().SetToken("1,refused");
       },
       cycle,
       lines_are({FailedLine("203.0.113.11", "home.example.com"),
                  testing_support::HoldLine("-1", 5),
                  FailedLine("203.0.113.11", "nas.example.com"),
                  FailedLine("203.0.113.11", "ghost.example.com"),
                  FailedLine("203.0.113.11", "www.example.net")})},
      {"getaddrinfo: hosts file, DNS answer, unknown", nullptr,
       [&] {
         addrinfo hints{};
         hints.ai_socktype = SOCK_STREAM;
         addrinfo* found = nullptr;
         resolved = getaddrinfo(testing_support::kApiHost, "443", &hints, &found);
         if (found != nullptr) freeaddrinfo(found);
         found = nullptr;
         answered = getaddrinfo(kDnsName, "443", &hints, &found);
         if (answered == 0 && found->ai_family == AF_INET) {
           char text[INET_ADDRSTRLEN] = "";
           inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr,
                     text, sizeof text);
           answer = text;
         }
         if (found != nullptr) freeaddrinfo(found);
         found = nullptr;
         unknown = getaddrinfo("unknown.vexal.example", "443", &hints, &found);
         if (found != nullptr) freeaddrinfo(found);
       },
       [&]() -> std::string {
         if (resolved != 0) return "the API host did not resolve";
         if (answered != 0 || answer != "192.0.2.53") {
           return "the DNS server's name gave " + std::to_string(answered) + " " + answer;
         }
         if (unknown == 0) return "an unknown name resolved";
         return "";
       }},
  };

  Painted painted;
  painted.size = kPaintedStack;
  painted.steps = &steps;
  void* map = mmap(nullptr, kPaintedStack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) {
    std::printf("cycle_stack: no memory for the stack\n");
    return 1;
  }
  painted.base = static_cast<unsigned char*>(map);
  std::memset(painted.base, kPaint, kPaintedStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, painted.base, kPaintedStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, Run, &painted) != 0) {
    std::printf("cycle_stack: no thread\n");
    return 1;
  }
  pthread_attr_destroy(&attr);

  bool ok = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].before) steps[i].before();
    {
      std::unique_lock lock(painted.mu);
      painted.next = i + 1;
      painted.cv.notify_all();
      painted.cv.wait(lock, [&] { return painted.done > i; });
    }
    const std::string problem = steps[i].check();
    std::printf("  %-42s %6.1f KiB%s\n", steps[i].name.c_str(),
                static_cast<double>(steps[i].depth) / 1024,
                problem.empty() ? "" : ("   NOT AS EXPECTED: " + problem).c_str());
    ok = ok && problem.empty();
  }
  pthread_join(thread, nullptr);

  size_t deepest = 0;
  for (const Step& s : steps) deepest = std::max(deepest, s.depth);
  const double margin =
      static_cast<double>(vexal::kCycleStackSize) / static_cast<double>(deepest);
  std::printf("cycle_stack: thread start (glibc's descriptor and TLS) %.1f KiB\n",
              static_cast<double>(painted.entry_depth) / 1024);
  std::printf("cycle_stack: deepest %.1f KiB; cycle threads get %zu KiB: %.1f times that\n",
              static_cast<double>(deepest) / 1024, vexal::kCycleStackSize / 1024, margin);
  if (margin < 4) {
    std::printf("cycle_stack: FAIL: the margin is below 4\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
