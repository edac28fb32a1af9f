// vexal_demo: runs the real vexal binary against local stand-ins of DNSPod
// and of the two echo services (IPv4 and IPv6), in a private network
// namespace with a WAN interface of its own, and narrates.
//
//   vexal_demo <path of vexal> [seconds]
//
// Two zones, four hosts: three A hosts and one AAAA host. The IPv4 address
// comes from the interface wan0 first, then from the echo service: wan0
// starts behind carrier-grade NAT (100.64.0.7), so the first cycle brings
// the A records to the echo service's address, and the AAAA record to the
// public IPv6 address; both addresses change; the next cycle follows them.
// Then wan0 gets a public address, and vexal publishes it at the kernel's
// address event, within a second, not at its next 30-second check. Later
// cycles report the addresses unchanged. Then, briefly, the same hosts with
// an API 3.0 key pair instead of the token, the provider's clock an hour
// ahead of the local one: one refused request, the line that says so, and
// the updates signed on the provider's time. Ends by itself.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/netns.h"
#include "testing/standin.h"
#include "testing/world.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::World;

namespace {

void Say(const std::string& text) {
  std::printf("[demo] %s\n", text.c_str());
  std::fflush(stdout);
}

void ShowZones(World& world) {
  const testing_support::Json zones = world.api().Zones();
  for (const auto& [domain, records] : zones.items()) {
    for (const auto& r : records) {
      Say("  zone " + domain + ": " + r.value("name", "") + " " +
          r.value("type", "") + " " + r.value("value", ""));
    }
  }
}

// The same hosts through DNSPod's current API (API 3.0), the A and AAAA
// records taken back to old values, the provider's clock an hour ahead:
// the first cycle only.
int Api3Phase(const std::string& vexal, World& world) {
  std::printf("\n");
  world.api().SetRecord("example.com",
                        testing_support::MakeRecord("101", "home", "A", "192.0.2.10"));
  world.api().SetRecord("example.com", testing_support::MakeRecord("103", "home", "AAAA",
                                                                   "2001:db8::10", "默认", "120"));
  world.api().SetClockOffset(3600s);
  world.api().ClearRequests();
  const std::string config = world.WriteApi3Config(
      {{"example.com", "home"}, {"example.com", "home", vexal::RecordType::kAAAA}}, {}, {},
      "vexal-api3.ini");
  Say("API 3.0: " + config + " holds secret_id and secret_key in place of the token; "
      "dnspod.tencentcloudapi.com is the same stand-in, whose clock now runs an hour "
      "ahead. home.example.com's A and AAAA records are set back to old values, the "
      "addresses come from the echo services; "
      "starting vexal -c " + config);
  ChildProcess child({vexal, "-c", config});
  if (!child.started()) {
    std::fprintf(stderr, "demo: cannot start %s\n", vexal.c_str());
    return 1;
  }
  // Until both records are changed (or 15 s), and a moment for the lines.
  const auto changes = [&] {
    int n = 0;
    for (const auto& r : world.api().Requests()) n += r.Header("X-TC-Action") == "ModifyDynamicDNS";
    return n;
  };
  for (int i = 0; i < 150 && changes() < 2; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  std::printf("%s", child.Stdout().c_str());
  for (const auto& line : child.StderrLines()) std::printf("vexal: %s\n", line.c_str());
  for (const auto& r : world.api().Requests()) {
    Say("  request " + r.Header("X-TC-Action") + " " + r.body + " (X-TC-Timestamp " +
        r.Header("X-TC-Timestamp") + ")");
  }
  child.Kill();
  Say("The first request, stamped on the local clock, was refused; the rest went "
      "out on the provider's time. The records now:");
  ShowZones(world);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path of vexal> [seconds]\n", argv[0]);
    return 2;
  }
  const std::string vexal = argv[1];
  const auto run_for = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 110);

  auto created = World::Create();
  if (!created) {
    std::fprintf(stderr, "demo: cannot build the private network: %s\n"
                 "(run as root, or where unprivileged user namespaces are allowed)\n",
                 created.error().text.c_str());
    return 1;
  }
  World& world = **created;
  if (!world.StartApi() || !world.StartEcho() || !world.StartEcho6()) {
    std::fprintf(stderr, "demo: the stand-ins did not start\n");
    return 1;
  }
  if (auto wan = testing_support::AddInterface("wan0"); !wan) {
    std::fprintf(stderr, "demo: cannot make the interface wan0: %s\n", wan.error().text.c_str());
    return 1;
  }
  if (auto cgnat = testing_support::RunIp("addr add 100.64.0.7/10 dev wan0"); !cgnat) {
    std::fprintf(stderr, "demo: %s\n", cgnat.error().text.c_str());
    return 1;
  }
  Say("A private network: dnsapi.cn, api.ipify.org and api6.ipify.org (over "
      "IPv6) are local stand-ins with certificates of a throw-away CA. Its WAN "
      "interface wan0 holds 100.64.0.7, an address behind carrier-grade NAT.");
  world.echo().SetEchoText("198.51.100.7");
  world.echo6().SetEchoText("2001:db8:1::7");
  world.api().SetZone("example.com",
                      {testing_support::MakeRecord("101", "home", "A", "192.0.2.10"),
                       testing_support::MakeRecord("102", "nas", "A", "198.51.100.7"),
                       testing_support::MakeRecord("103", "home", "AAAA", "2001:db8::10")});
  world.api().SetZone("example.net",
                      {testing_support::MakeRecord("201", "www", "A", "192.0.2.20")});
  Say("The public addresses are 198.51.100.7 and 2001:db8:1::7. The records "
      "before the run:");
  ShowZones(world);

  const std::string config = world.WriteConfig(
      {{"example.com", "home"},
       {"example.com", "nas"},
       {"example.net", "www"},
       {"example.com", "home", vexal::RecordType::kAAAA}},
      {.ipv4 = "interface:wan0 https://api.ipify.org/"});
  Say("Configuration " + config + " (three A hosts in two zones, and home."
      "example.com's AAAA record, \"type = AAAA\"; the IPv4 address from wan0, "
      "else from the echo service: \"ipv4 = interface:wan0 https://api.ipify.org/\"); "
      "starting vexal -c " + config);
  std::printf("\n");
  std::fflush(stdout);

  ChildProcess child({vexal, "-c", config});
  if (!child.started()) {
    std::fprintf(stderr, "demo: cannot start %s\n", vexal.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t shown_out = 0, shown_lines = 0;
  bool changed = false, wan_public = false, told_published = false;
  std::chrono::steady_clock::time_point wan_changed;
  const std::string wan_address = "198.51.100.99";
  while (std::chrono::steady_clock::now() - start < run_for && child.Running()) {
    const std::string out = child.Stdout();
    if (out.size() > shown_out) {
      std::fwrite(out.data() + shown_out, 1, out.size() - shown_out, stdout);
      shown_out = out.size();
    }
    const auto lines = child.StderrLines();
    for (; shown_lines < lines.size(); ++shown_lines) {
      std::printf("vexal: %s\n", lines[shown_lines].c_str());
    }
    std::fflush(stdout);
    if (!changed && std::chrono::steady_clock::now() - start > 45s) {
      changed = true;
      world.echo().SetEchoText("203.0.113.55");
      world.echo6().SetEchoText("2001:db8:2::55");
      Say("The network's public addresses change to 203.0.113.55 and "
          "2001:db8:2::55; the next cycle (at 60 s) follows them.");
    }
    if (!wan_public && std::chrono::steady_clock::now() - start > 75s) {
      wan_public = true;
      Say("The provider gives wan0 the public address " + wan_address +
          " (ip addr add " + wan_address + "/24 dev wan0); vexal follows the "
          "kernel's address events and publishes it at once.");
      wan_changed = std::chrono::steady_clock::now();
      if (auto added = testing_support::RunIp("addr add " + wan_address + "/24 dev wan0");
          !added) {
        Say("cannot change wan0: " + added.error().text);
      }
    }
    if (wan_public && !told_published) {
      for (const auto& r : world.api().Requests()) {
        if (r.path == "/Record.Ddns" && r.body.find("&value=" + wan_address) != std::string::npos) {
          told_published = true;
          Say("The first update request for " + wan_address + " came " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 r.received - wan_changed)
                                 .count()) +
              " ms after the change.");
          break;
        }
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  child.Kill();
  std::printf("\n");
  Say("vexal stopped after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - start)
                         .count()) +
      " s. The records now:");
  ShowZones(world);
  return Api3Phase(vexal, world);
}
