// The fault matrix: the shipped vexal binary, unmodified, against an echo
// service and a provider that fail in every way a flaky link or a broken
// peer can (see testing/world.h for the private network). Each row runs the
// binary through two cycles: the first meets the fault, which is then
// removed, and the second, 30 s later, must recover. Every row checks the
// exact log messages of both cycles (or their absence), that the process is
// still running, and that nothing it wrote and nothing on its command line
// holds the API token.
//
// Each row is a test of its own, named after the row (e.g.
// fault/Matrix.OneCycleFailsTheNextRecovers/echo_connection_refused), with a
// private network of its own made in SetUp and torn down in TearDown. A World
// must be made in a single-threaded process: CTest runs one row per process,
// and when several rows share a process each row's stand-ins and readers are
// joined before the next row's SetUp, which checks it. A new row is one more
// entry in Rows().

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/log_lines.h"
#include "testing/program_under_test.h"
#include "testing/standin.h"
#include "testing/world.h"
#include "vexal/build_config.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Fault;
using testing_support::MakeRecord;
using testing_support::ChildProcess;
using testing_support::FailedLine;
using testing_support::LogMessage;
using testing_support::UnchangedLine;
using testing_support::UpdatedLine;
using testing_support::World;
using vexal::DomainConfig;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr char kAddress[] = "198.51.100.7";
constexpr char kIpv6Answer[] = "2001:DB8:0:0:1:0:0:1";
constexpr char kIpv6Canonical[] = "2001:db8::1:0:0:1";

// When the second cycle's lines are due: the grid point at 30 s after the
// program started, so never sooner after the launch than that; later by the
// load of the machine.
constexpr auto kSecondCycleEarliest = 30s;
// The first cycle's checks and the removal of its fault are done by then,
// with a margin before the second cycle starts.
constexpr auto kFirstPhaseOver = 28s;
constexpr auto kSecondCycleDeadline = 50s;
// A first cycle that writes nothing is over by then: it makes one exchange,
// bounded by the 10-second limit.
constexpr auto kSilentCycleOver = 12s;

// A host's outcome at `ip`, kAddress unless another is given.
std::string Updated(const std::string& host, const std::string& ip = kAddress) {
  return UpdatedLine(ip, host);
}
std::string Failed(const std::string& host, const std::string& ip = kAddress) {
  return FailedLine(ip, host);
}

// "ok home", "fail www", "unchanged": the outcome and the host's prefix;
// the address
// is added when it is not kAddress.
std::string Short(const std::string& message) {
  const std::string ip_mark = "公网IP：", host_mark = "，域名记录：";
  std::string ip;
  if (message.rfind(ip_mark, 0) == 0) {
    const size_t end = message.find("，", ip_mark.size());
    ip = message.substr(ip_mark.size(), end - ip_mark.size());
  }
  const std::string at = ip == kAddress || ip.empty() ? "" : " @" + ip;
  if (message.find("没有变化") != std::string::npos) return "unchanged" + at;
  const size_t host_at = message.find(host_mark);
  if (host_at == std::string::npos) return "?" + message;
  const size_t host_begin = host_at + host_mark.size();
  // The host's first label is enough to tell the rows' hosts apart.
  const std::string host =
      message.substr(host_begin, message.find(".", host_begin) - host_begin);
  if (message.find("刷新成功") != std::string::npos) return "ok " + host + at;
  if (message.find("刷新失败") != std::string::npos) return "fail " + host + at;
  return "?" + message;
}

// A list of messages in a few words: each line for short lists, counts for
// long ones.
std::string Summary(const std::vector<std::string>& messages) {
  if (messages.empty()) return "no line";
  if (messages.size() > 4) {
    size_t ok = 0, fail = 0;
    for (const auto& m : messages) {
      const std::string s = Short(m);
      ok += s.rfind("ok ", 0) == 0;
      fail += s.rfind("fail ", 0) == 0;
    }
    return std::to_string(messages.size()) + " lines: " + std::to_string(ok) +
           " ok, " + std::to_string(fail) + " fail";
  }
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : ", ") + Short(m);
  return out;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs",
                std::chrono::duration<double>(d).count());
  return text;
}

// The problems a row found, in words; none means the row passed.
using Problems = std::vector<std::string>;

// One row of the matrix.
struct Row {
  std::string name;
  std::vector<DomainConfig> hosts;
  // The configuration's "ipv4" and "ipv6" keys; none: the built-in echo
  // services.
  World::Sources sources = {};
  // Zones and faults before the start; the fault's removal after the first
  // cycle. Both return "" or what went wrong.
  std::function<std::string(World&)> inject = {};
  std::function<std::string(World&)> remove = {};
  std::vector<std::string> first = {};   // messages of the first cycle
  std::vector<std::string> second = {};  // messages of the second cycle
  // Bounds on when the first cycle's first line appears (time-outs).
  std::chrono::seconds first_not_before{0};
  std::chrono::seconds first_not_after{25};
  // Further checks on the stand-ins after each cycle.
  std::function<void(World&, Problems&)> after_first = {};
  std::function<void(World&, Problems&)> after_second = {};
  // The configuration speaks API 3.0 (the world's SecretId and SecretKey)
  // instead of the form API.
  bool api3 = false;
  // Sections added at the end of the configuration ([notify<label>]
  // targets); none when empty.
  std::function<std::string(World&)> sections = {};

  std::string Expected() const {
    std::string first_text = Summary(first);
    if (first_not_before.count() > 0) {
      first_text += " after " + std::to_string(first_not_before.count()) + "s";
    }
    return "1st: " + first_text + "; 2nd (30s): " + Summary(second);
  }
};

// ------------------------------------------------------------ the world

const std::vector<DomainConfig> kTwoHosts = {{"example.com", "home"},
                                             {"example.net", "www"}};

testing_support::Json Home(const std::string& value = "192.0.2.1") {
  return MakeRecord("11", "home", "A", value);
}
testing_support::Json Www(const std::string& value = "192.0.2.2") {
  return MakeRecord("22", "www", "A", value);
}

// The zones most rows start from: both hosts hold an old address.
void StandardZones(World& world) {
  world.api().SetZone("example.com",
                      {Home(), MakeRecord("12", "mail", "MX", "192.0.2.9")});
  world.api().SetZone("example.net",
                      {MakeRecord("21", "www", "AAAA", "2001:db8::1"), Www()});
}

std::string ValueOf(World& world, const std::string& domain,
                    const std::string& id) {
  const testing_support::Json zones = world.api().Zones();
  if (!zones.contains(domain)) return "<no zone " + domain + ">";
  for (const auto& record : zones[domain]) {
    if (record.value("id", "") == id) return record.value("value", "");
  }
  return "<no record " + id + ">";
}

std::vector<testing_support::RecordedRequest> To(World& world, const std::string& path) {
  std::vector<testing_support::RecordedRequest> out;
  for (const auto& r : world.api().Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

Fault MakeFault(Fault::Kind kind, int times = 0) {
  Fault fault;
  fault.kind = kind;
  fault.times = times;
  return fault;
}

std::string Inject(World& world, bool echo, const std::string& path,
                   Fault fault) {
  (echo ? world.echo() : world.api()).InjectFault(path, std::move(fault));
  return "";
}

// "" for success, else the error's text.
std::string Done(const vexal::Status& status) {
  return status ? "" : "changing the world: " + status.error().text;
}

std::string ClearEchoFaults(World& world) {
  world.echo().ClearFaults();
  return "";
}
std::string ClearApiFaults(World& world) {
  world.api().ClearFaults();
  return "";
}
std::string SetEcho(World& world, const std::string& text) {
  world.echo().SetEchoText(text);
  return "";
}
std::string RestartEcho(World& world, World::Cert cert) {
  if (auto started = world.StartEcho(cert); !started) {
    return "echo stand-in: " + started.error().text;
  }
  world.echo().SetEchoText(kAddress);
  return "";
}
std::string RestartApi(World& world, World::Cert cert) {
  if (auto started = world.StartApi(cert); !started) {
    return "API stand-in: " + started.error().text;
  }
  return "";
}

// After the second cycle both records hold the address.
void BothRecordsHoldTheAddress(World& world, Problems& problems) {
  for (const auto& [domain, id] : {std::pair{"example.com", "11"},
                                   std::pair{"example.net", "22"}}) {
    const std::string value = ValueOf(world, domain, id);
    if (value != kAddress) {
      problems.push_back(std::string("record ") + id + " in " + domain +
                         " holds " + value);
    }
  }
}

// A silent first cycle asked the echo service and went no further.
void ProviderUntouched(World& world, Problems& problems) {
  if (!world.api().Requests().empty()) {
    problems.push_back("the provider was contacted after a failed lookup");
  }
}
void EchoAskedProviderUntouched(World& world, Problems& problems) {
  if (world.echo().Requests().empty()) {
    problems.push_back("the echo service was never asked");
  }
  ProviderUntouched(world, problems);
}

// Only the hosts of example.com were tried again.
void OnlyExampleComRetried(World& world, Problems& problems) {
  for (const auto& r : world.api().Requests()) {
    if (r.body.find("domain=example.com&") != 0) {
      problems.push_back("second cycle touched a host that had succeeded: " +
                         r.path + " " + r.body.substr(0, 24));
    }
  }
}

// ------------------------------------------------------------- the rows

// 200 hosts across 20 zones, host k in zone k % 20, so that configuration
// order is not zone order. Zone z13 is missing at the provider (its ten
// hosts fail: "Domain id invalid") and every host k with k % 17 == 5 has no
// record (fails: "record not found"). The second cycle, with both mended,
// must try exactly the failed hosts again, in configuration order.
constexpr int kManyHosts = 200;
constexpr int kManyZones = 20;
constexpr int kMissingZone = 13;

std::string ZoneName(int z) {
  char name[16];
  std::snprintf(name, sizeof name, "z%02d.example", z);
  return name;
}
bool RecordMissing(int k) { return k % 17 == 5; }
bool HostFails(int k) { return k % kManyZones == kMissingZone || RecordMissing(k); }

std::vector<DomainConfig> ManyHosts() {
  std::vector<DomainConfig> hosts;
  for (int k = 0; k < kManyHosts; ++k) {
    hosts.push_back({ZoneName(k % kManyZones), "h" + std::to_string(k)});
  }
  return hosts;
}

// The zones as the first cycle finds them: z13 missing, some records
// missing.
void ManyZones(World& world) {
  std::vector<std::vector<testing_support::Json>> zones(kManyZones);
  for (int k = 0; k < kManyHosts; ++k) {
    if (RecordMissing(k)) continue;
    zones[k % kManyZones].push_back(MakeRecord(
        std::to_string(1000 + k), "h" + std::to_string(k), "A", "192.0.2.1"));
  }
  for (int z = 0; z < kManyZones; ++z) {
    if (z != kMissingZone) world.api().SetZone(ZoneName(z), zones[z]);
  }
}

// Adds what was missing, leaving the records the first cycle set alone.
void MendManyZones(World& world) {
  for (int k = 0; k < kManyHosts; ++k) {
    if (HostFails(k)) {
      world.api().SetRecord(ZoneName(k % kManyZones),
                            MakeRecord(std::to_string(1000 + k),
                                       "h" + std::to_string(k), "A", "192.0.2.1"));
    }
  }
}

Row ManyHostsRow() {
  Row row{.name = "200 hosts in 20 zones, some failing", .hosts = ManyHosts()};
  for (int k = 0; k < kManyHosts; ++k) {
    const std::string host = "h" + std::to_string(k) + "." + ZoneName(k % kManyZones);
    row.first.push_back(HostFails(k) ? Failed(host) : Updated(host));
    if (HostFails(k)) row.second.push_back(Updated(host));
  }
  row.inject = [](World& world) {
    ManyZones(world);
    return std::string();
  };
  row.remove = [](World& world) {
    MendManyZones(world);
    return std::string();
  };
  row.after_second = [](World& world, Problems& problems) {
    const testing_support::Json zones = world.api().Zones();
    for (int k = 0; k < kManyHosts; ++k) {
      const auto& records = zones[ZoneName(k % kManyZones)];
      const std::string id = std::to_string(1000 + k);
      bool right = false;
      for (const auto& r : records) {
        right = right || (r.value("id", "") == id && r.value("value", "") == kAddress);
      }
      if (!right) {
        problems.push_back("host h" + std::to_string(k) + " does not hold the address");
        return;
      }
    }
  };
  return row;
}

std::vector<Row> Rows() {
  using Kind = Fault::Kind;
  using Cert = World::Cert;
  const std::vector<std::string> silent;
  const std::vector<std::string> both_updated = {Updated("home.example.com"),
                                                 Updated("www.example.net")};
  const std::vector<std::string> both_failed = {Failed("home.example.com"),
                                                Failed("www.example.net")};
  std::vector<Row> rows;

  // An echo row: the first cycle writes nothing, the second updates both.
  auto echo = [&](std::string name, std::function<std::string(World&)> inject,
                  std::function<std::string(World&)> remove,
                  bool request_seen) {
    Row row{.name = "echo: " + std::move(name), .hosts = kTwoHosts,
            .inject = std::move(inject), .remove = std::move(remove),
            .first = silent, .second = both_updated};
    row.after_first = request_seen ? EchoAskedProviderUntouched : ProviderUntouched;
    row.after_second = BothRecordsHoldTheAddress;
    return row;
  };
  const auto echo_fault = [](Kind kind, std::chrono::milliseconds delay = 0ms) {
    return [kind, delay](World& world) {
      Fault fault = MakeFault(kind);
      fault.delay = delay;
      return Inject(world, true, "/", fault);
    };
  };
  const auto echo_text = [](std::string text) {
    return [text](World& world) { return SetEcho(world, text); };
  };
  const auto back_to_address = echo_text(kAddress);

  rows.push_back(echo("connection refused",
                      [](World& world) { world.StopEcho(); return std::string(); },
                      [](World& world) { return RestartEcho(world, Cert::kTrusted); },
                      false));
  rows.push_back(echo("silent server past 10 s", echo_fault(Kind::kDelay, 20s),
                      ClearEchoFaults, true));
  rows.push_back(echo("headers, then a stalled body",
                      echo_fault(Kind::kStallBody, 20s), ClearEchoFaults, true));
  {
    Row row{.name = "echo: status 500 with an address", .hosts = kTwoHosts,
            .inject = [](World& world) {
              Fault fault = MakeFault(Kind::kBody);
              fault.status = 500;
              fault.body = std::string(kAddress) + "\n";
              return Inject(world, true, "/", fault);
            },
            .remove = ClearEchoFaults,
            .first = both_updated,
            .second = {UnchangedLine(kAddress)}};
    row.after_first = BothRecordsHoldTheAddress;
    rows.push_back(row);
  }
  rows.push_back(echo("garbage",
                      echo_text(std::string("\xff\xfe\0<b>busy</b>\x80", 15)),
                      back_to_address, true));
  rows.push_back(echo("an address with a port", echo_text("198.51.100.7:8080"),
                      back_to_address, true));
  rows.push_back(echo("two addresses", echo_text("198.51.100.7 198.51.100.8"),
                      back_to_address, true));
  {
    // The lookup accepts an IPv6 answer and returns its canonical text: the
    // cycle goes on, logs that text and sends it to the provider, which
    // refuses it for an A record (as DNSPod does), so every host fails.
    Row row{.name = "echo: an IPv6 answer", .hosts = kTwoHosts,
            .inject = echo_text(kIpv6Answer), .remove = back_to_address,
            .first = {Failed("home.example.com", kIpv6Canonical),
                      Failed("www.example.net", kIpv6Canonical)},
            .second = both_updated};
    row.after_first = [](World& world, Problems& problems) {
      const auto ddns = To(world, "/Record.Ddns");
      if (ddns.size() != 2) {
        problems.push_back(std::to_string(ddns.size()) + " Record.Ddns requests, want 2");
      }
      for (const auto& r : ddns) {
        if (r.body.find("&value=2001%3Adb8%3A%3A1%3A0%3A0%3A1") == std::string::npos) {
          problems.push_back("Record.Ddns without the canonical IPv6 text: " + r.body);
        }
      }
    };
    row.after_second = BothRecordsHoldTheAddress;
    rows.push_back(row);
  }
  rows.push_back(echo("an empty body", echo_text(""), back_to_address, true));
  // An address that no host can have counts as no answer.
  rows.push_back(echo("a loopback address", echo_text("127.0.0.1"), back_to_address, true));
  rows.push_back(echo("certificate from an untrusted CA",
                      [](World& world) { return RestartEcho(world, Cert::kOtherCa); },
                      [](World& world) { return RestartEcho(world, Cert::kTrusted); },
                      false));
  rows.push_back(echo("certificate for another host name",
                      [](World& world) { return RestartEcho(world, Cert::kOtherName); },
                      [](World& world) { return RestartEcho(world, Cert::kTrusted); },
                      false));

  rows.push_back(echo("a name server that never answers",
                      [](World& world) {
                        return Done(world.UnmapName(testing_support::kEchoHost));
                      },
                      [](World& world) { return Done(world.MapAllNames()); }, false));

  // Sources: the configuration names two echo services, tried in order, or
  // an interface and then an echo service.
  const World::Sources two_echoes = {
      .ipv4 = std::string(testing_support::kEchoUrl) + " " + testing_support::kEcho2Url};
  const auto echo2_text = [](std::string text) {
    return [text](World& world) {
      world.echo2().SetEchoText(text);
      return std::string();
    };
  };
  {
    // Neither gives an address: nothing is sent, nothing written. The
    // second comes back with one while the first is still down.
    Row row{.name = "sources: the first echo refused, the second answering nonsense",
            .hosts = kTwoHosts, .sources = two_echoes,
            .inject = [](World& world) {
              world.StopEcho();
              world.echo2().SetEchoText("<html>busy</html>");
              return std::string();
            },
            .remove = echo2_text(kAddress),
            .first = silent, .second = both_updated};
    row.after_first = [](World& world, Problems& problems) {
      if (world.echo2().Requests().size() != 1) {
        problems.push_back(std::to_string(world.echo2().Requests().size()) +
                           " requests to the second echo service, want 1");
      }
      ProviderUntouched(world, problems);
    };
    row.after_second = BothRecordsHoldTheAddress;
    rows.push_back(row);
  }
  // The first echo service's answer is no address of the family: the
  // second's is published, in every cycle.
  const auto passed_to_the_second = [&](std::string name, std::string answer) {
    Row row{.name = "sources: the first echo answering " + std::move(name),
            .hosts = kTwoHosts, .sources = two_echoes,
            .inject = echo_text(std::move(answer)), .remove = [](World&) { return std::string(); },
            .first = both_updated, .second = {UnchangedLine(kAddress)}};
    row.after_first = [](World& world, Problems& problems) {
      if (world.echo().Requests().size() != 1 || world.echo2().Requests().size() != 1) {
        problems.push_back("want one request to each echo service");
      }
      BothRecordsHoldTheAddress(world, problems);
    };
    row.after_second = [](World& world, Problems& problems) {
      if (world.echo2().Requests().size() != 1) {
        problems.push_back("the second cycle did not ask the second echo service");
      }
    };
    return row;
  };
  rows.push_back(passed_to_the_second("a loopback address", "127.0.0.1"));
  rows.push_back(passed_to_the_second("an IPv6 address", kIpv6Answer));
  {
    // The first takes the whole 10-second limit; the second answers then.
    // Recovered, the first answers and the second is not asked.
    Row row{.name = "sources: the first echo silent past 10 s", .hosts = kTwoHosts,
            .sources = two_echoes, .inject = echo_fault(Kind::kDelay, 20s),
            .remove = ClearEchoFaults, .first = both_updated,
            .second = {UnchangedLine(kAddress)}, .first_not_before = 10s,
            .first_not_after = 20s};
    row.after_first = BothRecordsHoldTheAddress;
    row.after_second = [](World& world, Problems& problems) {
      if (world.echo().Requests().size() != 1) {
        problems.push_back("the second cycle did not ask the first echo service");
      }
      if (!world.echo2().Requests().empty()) {
        problems.push_back("the second echo service was asked after the first answered");
      }
    };
    rows.push_back(row);
  }
  {
    // No interface of that name: its line once, at the first cycle; the
    // echo service after it gives the address in both.
    Row row{.name = "sources: a missing interface, then the echo", .hosts = kTwoHosts,
            .sources = {.ipv4 = std::string("interface:wan9 ") + testing_support::kEchoUrl},
            .inject = [](World&) { return std::string(); },
            .remove = [](World&) { return std::string(); },
            .first = {"接口wan9不存在", Updated("home.example.com"), Updated("www.example.net")},
            .second = {UnchangedLine(kAddress)}};
    row.after_first = BothRecordsHoldTheAddress;
    row.after_second = [](World& world, Problems& problems) {
      if (world.echo().Requests().size() != 1) {
        problems.push_back("the second cycle did not ask the echo service");
      }
    };
    rows.push_back(row);
  }

  // A provider row where every host fails in the first cycle.
  auto provider = [&](std::string name, std::function<std::string(World&)> inject,
                      std::function<std::string(World&)> remove) {
    Row row{.name = "provider: " + std::move(name), .hosts = kTwoHosts,
            .inject = std::move(inject), .remove = std::move(remove),
            .first = both_failed, .second = both_updated};
    row.after_second = BothRecordsHoldTheAddress;
    return row;
  };
  const auto list_fault = [](Kind kind) {
    return [kind](World& world) {
      return Inject(world, false, "/Record.List", MakeFault(kind));
    };
  };
  // A provider row where only the first listing meets a fault that lasts
  // past the 10-second limit: home fails at the limit, www goes on.
  auto provider_slow = [&](std::string name, Kind kind) {
    Row row{.name = "provider: " + std::move(name), .hosts = kTwoHosts,
            .inject = [kind](World& world) {
              Fault fault = MakeFault(kind, 1);
              fault.delay = 20s;
              return Inject(world, false, "/Record.List", fault);
            },
            .remove = ClearApiFaults,
            .first = {Failed("home.example.com"), Updated("www.example.net")},
            .second = {Updated("home.example.com")},
            .first_not_before = 10s,
            .first_not_after = 20s};
    row.after_second = [](World& world, Problems& problems) {
      OnlyExampleComRetried(world, problems);
      BothRecordsHoldTheAddress(world, problems);
    };
    return row;
  };

  rows.push_back(provider("connection refused",
                          [](World& world) { world.StopApi(); return std::string(); },
                          [](World& world) { return RestartApi(world, Cert::kTrusted); }));
  rows.push_back(provider_slow("no answer past 10 s", Kind::kDelay));
  rows.push_back(provider_slow("a stalled body", Kind::kStallBody));
  {
    // Each listing looks the API host up again, through a name server that
    // never answers, and fails at the 10-second limit of its exchange: home
    // at 10 s, www at 20 s. The resolver alone would wait a minute.
    Row row{.name = "provider: a name server that never answers", .hosts = kTwoHosts,
            .inject = [](World& world) {
              return Done(world.UnmapName(testing_support::kApiHost));
            },
            .remove = [](World& world) { return Done(world.MapAllNames()); },
            .first = both_failed,
            .second = both_updated,
            .first_not_before = 10s,
            .first_not_after = 20s};
    row.after_first = [](World& world, Problems& problems) {
      if (!world.api().Requests().empty()) {
        problems.push_back("the provider was reached without its name");
      }
    };
    row.after_second = BothRecordsHoldTheAddress;
    rows.push_back(row);
  }
  rows.push_back(provider("502 with HTML",
                          [](World& world) {
                            Fault fault = MakeFault(Kind::kHtml);
                            fault.status = 502;
                            return Inject(world, false, "/Record.List", fault);
                          },
                          ClearApiFaults));
  rows.push_back(provider("truncated JSON", list_fault(Kind::kTruncatedJson),
                          ClearApiFaults));
  rows.push_back(provider("code as a JSON number", list_fault(Kind::kNumberCode),
                          ClearApiFaults));
  // The provider's message is passed up as the error text; this one even
  // quotes the token, and must still appear nowhere. (A code that refuses
  // the token, such as "-1", holds the client for minutes instead: the
  // pacing tests cover it.)
  rows.push_back(provider("code \"3\" with a message",
                          [](World& world) {
                            Fault fault = MakeFault(Kind::kCode);
                            fault.code = "3";
                            fault.message = std::string("Unknown error: ") +
                                            testing_support::kLoginToken +
                                            " could not be served";
                            return Inject(world, false, "/Record.List", fault);
                          },
                          ClearApiFaults));
  {
    Row row{.name = "provider: a zone without the record", .hosts = kTwoHosts,
            .inject = [](World& world) {
              world.api().SetZone("example.com",
                                  {MakeRecord("12", "mail", "MX", "192.0.2.9"),
                                   MakeRecord("13", "Home", "A", "192.0.2.1")});
              return std::string();
            },
            .remove = [](World& world) {
              world.api().SetRecord("example.com", Home());
              return std::string();
            },
            .first = {Failed("home.example.com"), Updated("www.example.net")},
            .second = {Updated("home.example.com")}};
    row.after_second = [](World& world, Problems& problems) {
      OnlyExampleComRetried(world, problems);
      BothRecordsHoldTheAddress(world, problems);
    };
    rows.push_back(row);
  }
  {
    // www holds the address already (no Record.Ddns for it); home's update
    // is refused.
    Row row{.name = "provider: Record.Ddns refused", .hosts = kTwoHosts,
            .inject = [](World& world) {
              world.api().SetRecord("example.net", Www(kAddress));
              Fault fault = MakeFault(Kind::kCode);
              fault.code = "104";
              fault.message = "Record is locked";
              return Inject(world, false, "/Record.Ddns", fault);
            },
            .remove = ClearApiFaults,
            .first = {Failed("home.example.com"), Updated("www.example.net")},
            .second = {Updated("home.example.com")}};
    row.after_first = [](World& world, Problems& problems) {
      const auto ddns = To(world, "/Record.Ddns");
      if (ddns.size() != 1 || ddns[0].body.find("&record_id=11&") == std::string::npos) {
        problems.push_back("want one Record.Ddns, for home");
      }
      if (ValueOf(world, "example.com", "11") != "192.0.2.1") {
        problems.push_back("a refused update changed the record");
      }
    };
    row.after_second = [](World& world, Problems& problems) {
      OnlyExampleComRetried(world, problems);
      BothRecordsHoldTheAddress(world, problems);
    };
    rows.push_back(row);
  }
  {
    // The stand-in lists at most 3,000 records a reply, as DNSPod does:
    // home lies on the second page of a zone of 3,005 records.
    Row row{.name = "provider: a zone larger than a page", .hosts = kTwoHosts,
            .inject = [](World& world) {
              std::vector<testing_support::Json> records;
              for (int i = 0; i < 3004; ++i) {
                records.push_back(MakeRecord(std::to_string(100000 + i), "n" + std::to_string(i),
                                             "A", "192.0.2.50"));
              }
              records.push_back(Home());
              world.api().SetZone("example.com", records);
              return std::string();
            },
            .remove = [](World&) { return std::string(); },
            .first = both_updated,
            .second = {UnchangedLine(kAddress)}};
    row.after_first = [](World& world, Problems& problems) {
      BothRecordsHoldTheAddress(world, problems);
      std::vector<std::string> pages;
      for (const auto& r : To(world, "/Record.List")) {
        if (r.body.find("domain=example.com&") == 0) pages.push_back(r.body);
      }
      const std::string second = "domain=example.com&format=json&length=3000&login_token=";
      if (pages.size() != 2 || pages[0].find("offset") != std::string::npos ||
          pages[1].find(second) != 0 || !pages[1].ends_with("&offset=3000")) {
        problems.push_back("want two listings of example.com, the second from offset 3000; got " +
                           std::to_string(pages.size()));
      }
    };
    rows.push_back(row);
  }
  rows.push_back(provider("an untrusted certificate",
                          [](World& world) { return RestartApi(world, Cert::kOtherCa); },
                          [](World& world) { return RestartApi(world, Cert::kTrusted); }));
  rows.push_back(provider("a reset mid-body", list_fault(Kind::kResetMidBody),
                          ClearApiFaults));

  // API 3.0: the same faults on DescribeRecordList (or `action`), the
  // first cycle failing both hosts, the second updating both through
  // ModifyDynamicDNS.
  auto api3 = [&](std::string name, Fault fault,
                  std::string action = "DescribeRecordList") {
    Row row{.name = "API 3.0: " + std::move(name), .hosts = kTwoHosts,
            .inject = [fault, action](World& world) {
              return Inject(world, false, action, fault);
            },
            .remove = ClearApiFaults,
            .first = both_failed,
            .second = both_updated,
            .api3 = true};
    row.after_second = [](World& world, Problems& problems) {
      BothRecordsHoldTheAddress(world, problems);
      for (const auto& r : world.api().Requests()) {
        if (r.path != "/") problems.push_back("a form API request: " + r.path);
      }
    };
    return row;
  };
  {
    Fault html = MakeFault(Kind::kHtml);
    html.status = 502;
    rows.push_back(api3("502 with HTML", html));
    Fault error = MakeFault(Kind::kBody);
    error.status = 500;
    error.body = R"({"Response":{"Error":{"Code":"InternalError","Message":"busy"},)"
                 R"("RequestId":"r"}})";
    rows.push_back(api3("500 with an internal error", error));
    rows.push_back(api3("truncated JSON", MakeFault(Kind::kTruncatedJson)));
    Fault huge = MakeFault(Kind::kStream);
    huge.size = 17 * 1024 * 1024;
    rows.push_back(api3("a reply over 16 MiB", huge));
    // Past the 10-second limit: home at 10 s, then www's listing, which
    // meets the fault too, at 20 s.
    Fault no_answer = MakeFault(Kind::kDelay);
    no_answer.delay = 25s;
    Row row = api3("a silent peer", no_answer);
    row.first_not_before = 10s;
    row.first_not_after = 22s;
    rows.push_back(row);
    // An update that nobody confirmed (HTTP 200, no RequestId; nothing
    // done) is a failed host, not a success, and is tried again.
    for (const char* body : {"{}", R"({"Response":{}})"}) {
      Fault unconfirmed = MakeFault(Kind::kBody);
      unconfirmed.body = body;
      Row update = api3(std::string("an update answered ") + body, unconfirmed,
                        "ModifyDynamicDNS");
      update.after_first = [](World& world, Problems& problems) {
        for (const auto& [domain, id, old] : {std::tuple{"example.com", "11", "192.0.2.1"},
                                              std::tuple{"example.net", "22", "192.0.2.2"}}) {
          if (const std::string value = ValueOf(world, domain, id); value != old) {
            problems.push_back(std::string("record ") + id + " holds " + value);
          }
        }
      };
      rows.push_back(update);
    }
  }

  // Notification targets that cannot be reached hold up no update: the
  // first cycle's lines come at once, and the second cycle is on time.
  // Each target's first try ends at its 10-second limit and its retry
  // 30 s later, after the second cycle's lines.
  {
    Row row{.name = "notify: a target on a name that never resolves", .hosts = kTwoHosts,
            .inject = [](World& world) {
              return Done(world.UnmapName(testing_support::kEcho2Host));
            },
            .remove = [](World&) { return std::string(); },
            .first = both_updated,
            .second = {UnchangedLine(kAddress)},
            .first_not_after = 5s};
    row.sections = [](World&) {
      return std::string("[notify<hook>]\nurl = https://") + testing_support::kEcho2Host +
             "/hook?key=k3y\nbody = {\"text\":\"{message}\"}\n";
    };
    row.after_second = [](World& world, Problems& problems) {
      if (!world.echo2().Requests().empty()) {
        problems.push_back("the target was reached without its name");
      }
    };
    rows.push_back(row);
  }
  {
    // The program writes its process id, then sleeps for ever in that
    // process: killed at 10 s, it is gone by the second cycle, whose lines
    // come before the retry starts it again.
    Row row{.name = "notify: a program that never exits", .hosts = kTwoHosts,
            .inject = [](World& world) {
              const std::string script = world.dir() + "/forever.sh";
              std::ofstream(script) << "#!/bin/sh\necho $$ > " << world.dir()
                                    << "/forever.pid\nexec /bin/sleep 1000\n";
              std::error_code failed;
              std::filesystem::permissions(script, std::filesystem::perms::owner_all, failed);
              return failed ? "making the program: " + failed.message() : std::string();
            },
            .remove = [](World&) { return std::string(); },
            .first = both_updated,
            .second = {UnchangedLine(kAddress)},
            .first_not_after = 5s};
    row.sections = [](World& world) {
      return "[notify<forever>]\ncommand = " + world.dir() + "/forever.sh\n";
    };
    row.after_second = [](World& world, Problems& problems) {
      std::string pid;
      std::ifstream(world.dir() + "/forever.pid") >> pid;
      if (pid.empty()) {
        problems.push_back("the program never ran");
      } else if (std::filesystem::exists("/proc/" + pid)) {
        problems.push_back("the program still runs past its 10-second limit");
      }
    };
    rows.push_back(row);
  }

  rows.push_back(ManyHostsRow());
  return rows;
}

// ------------------------------------------------------- running a row

// Every form of the token a leak could take.
std::vector<std::string> TokenForms() {
  return {testing_support::kTokenId, testing_support::kTokenText,
          testing_support::kLoginToken,
          std::string(testing_support::kTokenId) + "%2C" +
              testing_support::kTokenText,
          std::string(testing_support::kTokenId) + "%2c" +
              testing_support::kTokenText,
          testing_support::kSecretKey};
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where, among what the process wrote and its command line, a form of the
// token appears; "" when nowhere.
std::string TokenFound(const std::string& out, const std::string& err,
                       const std::string& cmdline) {
  for (const auto& form : TokenForms()) {
    if (out.find(form) != std::string::npos) return "token in standard output";
    if (err.find(form) != std::string::npos) return "token in standard error";
    if (cmdline.find(form) != std::string::npos) return "token in the command line";
  }
  return "";
}

// Runs `row` against `world`, whose stand-ins run with the echo text set to
// kAddress and the standard zones in place. Returns the observed outcome in
// a few words; `problems` receives every mismatch.
std::string RunRow(const Row& row, World& world, Problems& problems) {
  if (std::string failed = row.inject(world); !failed.empty()) {
    problems.push_back("injecting the fault: " + failed);
    return "not run";
  }

  const std::string config = row.api3
                                 ? world.WriteApi3Config(row.hosts, testing_support::Api3Account{},
                                                         row.sources)
                                 : world.WriteConfig(row.hosts, row.sources);
  if (row.sections) std::ofstream(config, std::ios::app) << "\n" << row.sections(world);
  const SteadyTime start = std::chrono::steady_clock::now();
  ChildProcess vexal(testing_support::CommandLine(
      testing_support::ProgramUnderTest(VEXAL_BINARY), {"-c", config}));
  if (!vexal.started()) {
    problems.push_back("vexal did not start");
    return "not run";
  }
  const auto since = [&] { return std::chrono::steady_clock::now() - start; };
  const auto messages = [&](size_t count, std::chrono::steady_clock::duration until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - since());
    std::vector<std::string> out;
    for (const auto& line : vexal.WaitForStderrLines(count, std::max(left, 0ms))) {
      out.push_back(LogMessage(line));
    }
    return out;
  };
  std::string observed;

  // The first cycle, with the fault.
  std::vector<std::string> first;
  std::string first_at;
  if (row.first.empty()) {
    std::this_thread::sleep_for(kSilentCycleOver - since());
    first = messages(0, 0s);
  } else {
    first = messages(1, row.first_not_after);
    const auto at = since();
    first_at = " at " + Seconds(at);
    if (!first.empty() && (at < row.first_not_before || at > row.first_not_after)) {
      problems.push_back("first cycle's line at " + Seconds(at) + ", want " +
                         std::to_string(row.first_not_before.count()) + "s to " +
                         std::to_string(row.first_not_after.count()) + "s");
    }
    first = messages(row.first.size(), row.first_not_after + 5s);
  }
  observed = "1st: " + Summary(first) + first_at;
  if (first != row.first) {
    problems.push_back("first cycle wrote " + Summary(first) + ", want " +
                       Summary(row.first));
  }
  if (row.after_first) row.after_first(world, problems);

  // The fault goes; the second cycle recovers.
  if (std::string failed = row.remove(world); !failed.empty()) {
    problems.push_back("removing the fault: " + failed);
  }
  world.api().ClearRequests();
  world.echo().ClearRequests();
  world.echo2().ClearRequests();
  if (since() > kFirstPhaseOver) {
    problems.push_back("the first cycle ran past the second's start");
  }
  const size_t before = first.size();
  std::vector<std::string> all = messages(before + 1, kSecondCycleDeadline);
  const auto second_at = since();
  all = messages(before + row.second.size(), kSecondCycleDeadline);
  // Anything more would be a line too many: give it a moment to show.
  std::this_thread::sleep_for(1s);
  all = messages(0, 0s);
  std::vector<std::string> second(all.begin() + static_cast<long>(std::min(before, all.size())),
                                  all.end());
  observed += "; 2nd: " + Summary(second);
  if (all.size() > before) {
    observed += " at " + Seconds(second_at);
    if (second_at < kSecondCycleEarliest) {
      problems.push_back("second cycle came at " + Seconds(second_at) + ", before the 30 s tick");
    }
  }
  if (second != row.second) {
    problems.push_back("second cycle wrote " + Summary(second) + ", want " +
                       Summary(row.second));
  }
  if (row.after_second) row.after_second(world, problems);

  if (vexal.Running()) {
    observed += "; running";
  } else {
    observed += "; ENDED";
    problems.push_back("the process ended");
  }
  for (const auto& line : vexal.StderrLines()) {
    if (LogMessage(line).rfind("BAD: ", 0) == 0) {
      problems.push_back("a line without a time stamp: " + line);
    }
  }
  // Read while the process runs (and well after its start, when the kernel
  // has set it up). Under a runner (testing/program_under_test.h) it is the
  // runner's, which holds the program's own arguments as given.
  const std::string cmdline =
      ReadWhole("/proc/" + std::to_string(vexal.pid()) + "/cmdline");
  const std::string leak = TokenFound(vexal.Stdout(), vexal.Stderr(), cmdline);
  if (cmdline.find(config) == std::string::npos) {
    problems.push_back("could not read the command line");
  }
  if (leak.empty()) {
    observed += "; no token";
  } else {
    observed += "; " + leak;
    problems.push_back(leak);
  }
  vexal.Kill();
  return observed;
}

// The number of threads of this process, as the kernel counts them; -1 when
// it cannot be read.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Waits up to `limit` for the process to be down to one thread (a joined
// thread may still be counted for a moment after the join returns); returns
// the count last seen.
int WaitForOneThread(std::chrono::milliseconds limit) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  int threads = ThreadCount();
  while (threads != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    threads = ThreadCount();
  }
  return threads;
}

// How gtest shows a row's parameter in a failure: its name and what it
// expects.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name << " (" << row.Expected() << ")";
}

// The row's test name: its words joined by "_", e.g. "echo: connection
// refused" -> "echo_connection_refused".
std::string TestName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool gap = false;
  for (const unsigned char c : info.param.name) {
    if (!std::isalnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    name += static_cast<char>(c);
    gap = false;
  }
  return name;
}

class Matrix : public ::testing::TestWithParam<Row> {
 protected:
  // A private network of the row's own, its stand-ins started, both echo
  // services answering kAddress and the standard zones in place.
  void SetUp() override {
    const int threads = WaitForOneThread(1000ms);
    ASSERT_EQ(threads, 1) << "a private network must be made in a single-threaded "
                             "process: a thread of an earlier test lingers";
    const std::string error = MakeWorld();
    if (!error.empty()) {
      // CI runs as root, where the namespaces are always available.
      if (std::getenv("CI") != nullptr) FAIL() << error;
      GTEST_SKIP() << error;
    }
    world_->echo().SetEchoText(kAddress);
    world_->echo2().SetEchoText(kAddress);
    StandardZones(*world_);
  }

  // Makes world_ and starts its stand-ins; returns "" or what failed.
  std::string MakeWorld() {
    auto created = World::Create();
    if (!created) return "cannot build the private network: " + created.error().text;
    world_ = std::move(*created);
    if (auto api = world_->StartApi(); !api) return "API stand-in: " + api.error().text;
    if (auto echo = world_->StartEcho(); !echo) return "echo stand-in: " + echo.error().text;
    if (auto echo2 = world_->StartEcho2(); !echo2) {
      return "second echo stand-in: " + echo2.error().text;
    }
    return "";
  }

  // Stops the stand-ins (joining their threads) and leaves the network.
  void TearDown() override { world_.reset(); }

  std::unique_ptr<World> world_;
};

TEST_P(Matrix, OneCycleFailsTheNextRecovers) {
  const Row& row = GetParam();
  Problems problems;
  const std::string observed = RunRow(row, *world_, problems);
  if (!problems.empty()) {
    std::string listed;
    for (const auto& p : problems) listed += "\n  " + p;
    ADD_FAILURE() << "expected: " << row.Expected() << "\nobserved: " << observed
                  << "\nproblems:" << listed;
  }
}

INSTANTIATE_TEST_SUITE_P(fault, Matrix, ::testing::ValuesIn(Rows()), TestName);

}  // namespace
