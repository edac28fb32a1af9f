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

Updater::Updater(DNSPod& client, const Config& config, std::vector<Family> families,
                 Logger& logger)
    : client_(client), config_(config), logger_(logger), hosts_(config.DomainList.size()) {
  for (Family& family : families) {
    FamilyPart part{std::move(family), {}, 0};
    for (size_t i = 0; i < config.DomainList.size(); ++i) {
      if (config.DomainList[i].Type == part.family.type) part.hosts.push_back(i);
    }
    if (!part.hosts.empty()) families_.push_back(std::move(part));
  }
}

std::vector<std::pair<std::string, FamilySet>> Updater::WatchedInterfaces() const {
  std::vector<std::pair<std::string, FamilySet>> out;
  for (const FamilyPart& part : families_) {
    for (const auto& source : part.family.sources) {
      const std::string_view name = source->Interface();
      if (name.empty()) continue;
      const auto it = std::ranges::find_if(out, [&](const auto& w) { return w.first == name; });
      if (it != out.end()) {
        it->second |= FamilyBit(part.family.type);
      } else {
        out.emplace_back(std::string(name), FamilyBit(part.family.type));
      }
    }
  }
  return out;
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

void Updater::UpdateDnspodRecords() { Update(kAllFamilies, Trigger::kSchedule); }

void Updater::Update(FamilySet families, Trigger trigger) {
  bool met_hold = false;
  for (FamilyPart& part : families_) {
    if ((families & FamilyBit(part.family.type)) == 0) continue;
    if (const Result<std::string> ip = part.family.Lookup()) {
      UpdateHosts(*ip, part, trigger, met_hold);
    }
  }
}

void Updater::UpdateHosts(const std::string& ip, FamilyPart& part, Trigger trigger,
                          bool& met_hold) {
  // Each host's value: the address, or its host ID on the address's prefix.
  const std::optional<IpAddress> address = ParseIp(ip);
  std::vector<std::string> values;
  values.reserve(part.hosts.size());
  for (const size_t i : part.hosts) {
    const DomainConfig& host = config_.DomainList[i];
    values.push_back(host.HostId && address ? CanonicalIp(WithHostId(*address, *host.HostId))
                                            : ip);
  }

  // Asked before the hosts are taken: on hold, none is, unless this pass
  // met the hold itself, whose hosts each get their failure line.
  const bool on_hold = !met_hold && client_.OnHold();
  uint64_t cycle = 0;
  bool unchanged = true;
  std::vector<size_t> mine;  // positions in part.hosts this part works on
  {
    std::lock_guard lock(mu_);
    if (trigger == Trigger::kSchedule) ++part.cycles;
    cycle = part.cycles;
    for (size_t k = 0; k < part.hosts.size(); ++k) {
      if (hosts_[part.hosts[k]].published != values[k]) unchanged = false;
    }
    if (!unchanged && !on_hold) {
      for (size_t k = 0; k < part.hosts.size(); ++k) {
        HostState& h = hosts_[part.hosts[k]];
        if (h.busy || !h.Wanted(values[k], cycle)) continue;
        h.busy = true;
        mine.push_back(k);
      }
    }
  }
  if (unchanged) {
    if (trigger == Trigger::kSchedule) logger_.Print(UnchangedLine(ip));
    return;
  }

  // Should the part end by an exception (no memory), the hosts it has not
  // finished are let go, so that later cycles take them.
  size_t finished = 0;
  struct LetGo {
    Updater* updater;
    const std::vector<size_t>& mine;
    const size_t& finished;
    const std::vector<size_t>& hosts;
    ~LetGo() {
      if (finished == mine.size()) return;
      std::lock_guard lock(updater->mu_);
      for (size_t k = finished; k < mine.size(); ++k) {
        updater->hosts_[hosts[mine[k]]].busy = false;
      }
    }
  } let_go{this, mine, finished, part.hosts};

  for (const size_t k : mine) {
    const size_t i = part.hosts[k];
    const DomainConfig& host = config_.DomainList[i];
    const std::string& value = values[k];
    const DnspodStatus status =
        client_.SetDdnsRecord(host.Domain, host.Prefix, value, host.Type);
    {
      std::lock_guard lock(mu_);
      HostState& h = hosts_[i];
      if (status) {
        h.Succeeded(value);
      } else {
        h.Failed(status.error().kind, value, cycle);
      }
      h.busy = false;
      ++finished;
    }
    logger_.Print(HostLine(value, host, status.has_value()));
    if (status) continue;
    const FailureKind kind = status.error().kind;
    if (kind == FailureKind::kRefused || kind == FailureKind::kOnHold) met_hold = true;
    if (status.error().hold) logger_.Print(HoldLine(*status.error().hold));
  }
}

}  // namespace vexal
