#include "vexal/cycle.h"

#include <algorithm>
#include <utility>

namespace vexal {
namespace {

// "公网IP：<address>，没有变化\n"
std::string UnchangedLine(const std::string& address) {
  return "公网IP：" + address + "，没有变化\n";
}

// "公网IP：<address>，域名记录：<prefix>.<domain>，刷新成功\n" or "…刷新失败\n"
std::string HostLine(const std::string& address, const DomainConfig& host,
                     bool ok) {
  return "公网IP：" + address + "，域名记录：" + host.Prefix + "." +
         host.Domain + (ok ? "，刷新成功\n" : "，刷新失败\n");
}

// "DNSPod拒绝请求（代码：<code>），暂停请求<minutes>分钟\n"
std::string HoldLine(const HoldStart& hold) {
  return "DNSPod拒绝请求（代码：" + hold.code + "），暂停请求" +
         std::to_string(hold.length.count()) + "分钟\n";
}

}  // namespace

uint64_t BackoffCycles(int failures) {
  if (failures <= 1) return 1;
  if (failures > 6) return kLongestBackoff;
  return std::min<uint64_t>(uint64_t{1} << (failures - 1), kLongestBackoff);
}

bool HostState::Wanted(const std::string& address, uint64_t cycle) const {
  if (published == address) return false;
  return failed_at != address || cycle >= due;
}

void HostState::Succeeded(const std::string& address) {
  published = address;
  failed_at.clear();
  failures = 0;
  due = 0;
}

void HostState::Failed(FailureKind kind, const std::string& address,
                       uint64_t cycle) {
  if (kind != FailureKind::kAnswered) {
    // Not the host's fault: the count stays, and the next cycle tries.
    if (failed_at == address) due = cycle + 1;
    return;
  }
  if (failed_at != address) {
    failed_at = address;
    failures = 0;
  }
  ++failures;
  due = cycle + BackoffCycles(failures);
}

Updater::Updater(DNSPod& client, const Config& config, HttpClient& http,
                 std::string echo_url, std::string echo6_url, Logger& logger)
    : client_(client),
      config_(config),
      http_(http),
      echo_url_(std::move(echo_url)),
      echo6_url_(std::move(echo6_url)),
      logger_(logger),
      hosts_(config.DomainList.size()) {
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    (config.DomainList[i].Type == RecordType::kAAAA ? aaaa_hosts_ : a_hosts_)
        .push_back(i);
  }
}

std::vector<std::string> Updater::Published() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(hosts_.size());
  for (const HostState& h : hosts_) out.push_back(h.published);
  return out;
}

std::vector<HostState> Updater::Hosts() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

void Updater::UpdateDnspodRecords() {
  bool met_hold = false;
  if (!a_hosts_.empty()) {
    if (const Result<std::string> ip = GetPublicNetworkIp(http_, echo_url_)) {
      UpdateHosts(*ip, a_hosts_, 0, met_hold);
    }
  }
  if (!aaaa_hosts_.empty()) {
    if (const Result<std::string> ip =
            GetPublicNetworkIpv6(http_, echo6_url_)) {
      UpdateHosts(*ip, aaaa_hosts_, 1, met_hold);
    }
  }
}

void Updater::UpdateHosts(const std::string& ip,
                          const std::vector<size_t>& hosts, int family,
                          bool& met_hold) {
  // Asked before the hosts are taken: on hold, none is, unless this cycle
  // met the hold itself, whose hosts each get their failure line.
  const bool on_hold = !met_hold && client_.OnHold();
  uint64_t cycle = 0;
  bool unchanged = true;
  std::vector<size_t> mine;  // the hosts this part works on, in order
  {
    std::lock_guard lock(mu_);
    cycle = ++cycles_[family];
    unchanged = std::ranges::all_of(
        hosts, [&](size_t i) { return hosts_[i].published == ip; });
    if (!unchanged && !on_hold) {
      for (const size_t i : hosts) {
        HostState& h = hosts_[i];
        if (h.busy || !h.Wanted(ip, cycle)) continue;
        h.busy = true;
        mine.push_back(i);
      }
    }
  }
  if (unchanged) {
    logger_.Print(UnchangedLine(ip));
    return;
  }

  // Should the part end by an exception (no memory), the hosts it has not
  // finished are let go, so that later cycles take them.
  size_t finished = 0;
  struct LetGo {
    Updater* updater;
    const std::vector<size_t>& mine;
    const size_t& finished;
    ~LetGo() {
      if (finished == mine.size()) return;
      std::lock_guard lock(updater->mu_);
      for (size_t k = finished; k < mine.size(); ++k) updater->hosts_[mine[k]].busy = false;
    }
  } let_go{this, mine, finished};

  for (const size_t i : mine) {
    const DomainConfig& host = config_.DomainList[i];
    const DnspodStatus status =
        client_.SetDdnsRecord(host.Domain, host.Prefix, ip, host.Type);
    {
      std::lock_guard lock(mu_);
      HostState& h = hosts_[i];
      if (status) {
        h.Succeeded(ip);
      } else {
        h.Failed(status.error().kind, ip, cycle);
      }
      h.busy = false;
      ++finished;
    }
    logger_.Print(HostLine(ip, host, status.has_value()));
    if (status) continue;
    const FailureKind kind = status.error().kind;
    if (kind == FailureKind::kRefused || kind == FailureKind::kOnHold) met_hold = true;
    if (status.error().hold) logger_.Print(HoldLine(*status.error().hold));
  }
}

}  // namespace vexal
