#include "vexal/cycle.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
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

// The value of `host` at the family's address `ip`: the address, or the
// host's ID on its prefix.
std::string HostValue(const DomainConfig& host, const std::string& ip) {
  if (!host.HostId) return ip;
  const std::optional<IpAddress> address = ParseIp(ip);
  return address ? CanonicalIp(WithHostId(*address, *host.HostId)) : ip;
}

// What names a group across reloads: its type and its own sources.
std::string GroupKey(const Family& family) {
  std::string key = RecordTypeName(family.type);
  for (const SourceConfig& source : family.own) {
    key += '\0';
    key += source.kind == SourceConfig::Kind::kInterface ? 'i' : 'e';
    key += source.Value;
  }
  return key;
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
  last_failed = false;
}

void HostState::Failed(FailureKind kind, const std::string& address,
                       uint64_t cycle) {
  last_failed = true;
  if (kind != FailureKind::kAnswered && kind != FailureKind::kTimedOut) {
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

Updater::Updater(Provider& client, const Config& config, std::vector<Family> families,
                 Logger& logger)
    // Not owned: an empty owner with the client's address.
    : Updater(std::shared_ptr<Provider>(std::shared_ptr<Provider>(), &client), config,
              std::move(families), logger) {}

Updater::Updater(std::shared_ptr<Provider> client, const Config& config,
                 std::vector<Family> families, Logger& logger)
    : logger_(logger),
      setup_(MakeSetup(std::move(client), config.DomainList, std::move(families))) {}

std::shared_ptr<Updater::Setup> Updater::MakeSetup(std::shared_ptr<Provider> client,
                                                   std::vector<DomainConfig> domains,
                                                   std::vector<Family> families) {
  auto setup = std::make_shared<Setup>();
  setup->client = std::move(client);
  setup->domains = std::move(domains);
  const std::vector<DomainConfig>& hosts = setup->domains;
  setup->hosts.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) setup->hosts.push_back(std::make_shared<HostState>());
  // Each host's group: the one of its type made of its own sources, else
  // its family's own group.
  constexpr size_t kNone = ~size_t{0};
  std::vector<size_t> group_of(hosts.size(), kNone);
  for (size_t i = 0; i < hosts.size(); ++i) {
    size_t own = kNone;
    for (size_t g = 0; g < families.size() && group_of[i] == kNone; ++g) {
      if (families[g].type != hosts[i].Type) continue;
      if (!hosts[i].Sources.empty() && families[g].own == hosts[i].Sources) group_of[i] = g;
      if (own == kNone && families[g].own.empty()) own = g;
    }
    if (group_of[i] == kNone) group_of[i] = own;
  }
  size_t groups_of_type[2] = {0, 0};
  for (size_t g = 0; g < families.size(); ++g) {
    FamilyPart part{std::move(families[g]), {}, 0, {}};
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (group_of[i] == g) part.hosts.push_back(i);
    }
    if (part.hosts.empty()) continue;
    const RecordType type = part.family.type;
    part.key = GroupKey(part.family);
    part.bit = GroupBit(type, groups_of_type[static_cast<size_t>(type)]++);
    setup->families.push_back(std::move(part));
  }
  return setup;
}

std::shared_ptr<const Updater::Setup> Updater::current() const {
  MutexLock lock(mu_);
  return setup_;
}

void Updater::noteAddress(const std::string& group, const std::string& ip) {
  MutexLock lock(mu_);
  addresses_[group] = ip;
}

std::vector<std::pair<std::string, FamilySet>> Updater::WatchedInterfaces() const {
  const std::shared_ptr<const Setup> setup = current();
  std::vector<std::pair<std::string, FamilySet>> out;
  for (const FamilyPart& part : setup->families) {
    for (const auto& source : part.family.sources) {
      const std::string_view name = source->Interface();
      if (name.empty()) continue;
      const auto it = std::ranges::find_if(out, [&](const auto& w) { return w.first == name; });
      if (it != out.end()) {
        it->second |= part.bit;
      } else {
        out.emplace_back(std::string(name), part.bit);
      }
    }
  }
  return out;
}

std::vector<std::string> Updater::Published() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(setup_->hosts.size());
  for (const auto& h : setup_->hosts) out.push_back(h->published);
  return out;
}

std::vector<HostState> Updater::Hosts() const {
  MutexLock lock(mu_);
  std::vector<HostState> out;
  out.reserve(setup_->hosts.size());
  for (const auto& h : setup_->hosts) out.push_back(*h);
  return out;
}

size_t Updater::Forget() {
  MutexLock lock(mu_);
  size_t forgotten = 0;
  for (const auto& h : setup_->hosts) {
    if (h->busy) continue;
    // Whether its last try failed is what the status line says of it, and
    // what the owner was told of it stays true.
    const bool failed = h->last_failed;
    const HostTold told = h->told;
    std::string created = std::move(h->created_id);
    *h = HostState{};
    h->last_failed = failed;
    h->told = told;
    h->created_id = std::move(created);
    ++forgotten;
  }
  return forgotten;
}

void Updater::Reload(const Config& config, std::vector<Family> families,
                     std::shared_ptr<Provider> client) {
  MutexLock reloading(reload_mu_);
  // Only reloads change setup_, and they wait for each other: the old
  // setup read here is the one replaced below.
  const std::shared_ptr<const Setup> old = current();
  if (!client) client = old->client;
  std::shared_ptr<Setup> next = MakeSetup(std::move(client), config.DomainList,
                                          std::move(families));
  // Each old host, by its whole DomainConfig, goes to the first new host
  // equal to it that has none yet.
  std::multimap<std::string, size_t> unclaimed;  // key -> old position, in order
  const auto key = [](const DomainConfig& h) {
    std::string k = h.Domain + '\0' + h.Prefix + '\0' + RecordTypeName(h.Type) + '\0';
    k += h.HostId ? '1' : '0';
    if (h.HostId) k.append(h.HostId->bytes.begin(), h.HostId->bytes.end());
    // The line's name may hold any byte: its length first.
    k += '\0' + std::to_string(h.Line.size()) + ':' + h.Line + '\0' + h.RecordId + '\0' +
         (h.Create ? '1' : '0');
    for (const SourceConfig& source : h.Sources) {
      k += source.kind == SourceConfig::Kind::kInterface ? 'i' : 'e';
      k += source.Value;
      k += '\0';
    }
    return k;
  };
  for (size_t i = 0; i < old->domains.size(); ++i) unclaimed.emplace(key(old->domains[i]), i);
  for (size_t i = 0; i < next->domains.size(); ++i) {
    const auto found = unclaimed.find(key(next->domains[i]));
    if (found == unclaimed.end()) continue;
    next->hosts[i] = old->hosts[found->second];
    unclaimed.erase(found);
  }
  std::shared_ptr<const Setup> replaced;
  {
    MutexLock lock(mu_);
    replaced = std::exchange(setup_, std::move(next));
  }
  // `replaced` (and the old client, sources and host states that are no
  // longer shared) goes here unless a pass still holds it.
}

ServiceStatus Updater::Status() const {
  std::shared_ptr<const Setup> setup;
  ServiceStatus status;
  {
    MutexLock lock(mu_);
    setup = setup_;
    // Whether the family's shown address is that of its own group.
    bool own_shown[2] = {false, false};
    for (const FamilyPart& part : setup->families) {
      const auto known = addresses_.find(part.key);
      const std::optional<IpAddress> address =
          known == addresses_.end() ? std::nullopt : ParseIp(known->second);
      for (const size_t i : part.hosts) {
        const HostState& h = *setup->hosts[i];
        if (h.last_failed) ++status.failing;
        if (known == addresses_.end() || h.published.empty()) continue;
        const DomainConfig& host = setup->domains[i];
        const std::string value = host.HostId && address
                                      ? CanonicalIp(WithHostId(*address, *host.HostId))
                                      : known->second;
        if (h.published == value) ++status.published;
      }
      if (known == addresses_.end()) continue;
      const RecordType type = part.family.type;
      std::optional<std::string>& shown = type == RecordType::kAAAA ? status.ipv6 : status.ipv4;
      bool& own = own_shown[static_cast<size_t>(type)];
      if (own) continue;
      if (part.family.own.empty()) {
        shown = known->second;
        own = true;
      } else if (!shown) {
        shown = known->second;
      }
    }
  }
  if (const std::optional<std::chrono::nanoseconds> left = setup->client->HoldLeft()) {
    status.hold_left = std::chrono::ceil<std::chrono::seconds>(*left);
  }
  return status;
}

void Updater::SetNotificationSink(NotificationSink* sink) {
  sink_.store(sink, std::memory_order_release);
}

void Updater::UpdateRecords() { Update(kAllFamilies, Trigger::kSchedule); }

void Updater::Update(FamilySet families, Trigger trigger) {
  // The setup in force as the pass begins, for the whole pass.
  const std::shared_ptr<const Setup> setup = current();
  PassEvents events(sink_.load(std::memory_order_acquire), logger_);
  bool met_hold = false;
  // One listing per ListingKey for the whole pass, shared by every group of
  // a family: each family lists on its own, as it did before hosts had
  // sources of their own.
  PassListings listings[2] = {PassListings(*setup->client), PassListings(*setup->client)};
  for (const FamilyPart& part : setup->families) {
    if ((families & part.bit) == 0) continue;
    if (const Result<std::string> ip = part.family.Lookup()) {
      noteAddress(part.key, *ip);
      UpdateHosts(*ip, *setup, part, trigger, listings[static_cast<size_t>(part.family.type)],
                  met_hold, events);
    }
  }
  events.Post();
}

void Updater::UpdateHosts(const std::string& ip, const Setup& setup, const FamilyPart& part,
                          Trigger trigger, PassListings& listings, bool& met_hold,
                          PassEvents& events) {
  // Each host's value: the address, or its host ID on the address's prefix.
  const std::optional<IpAddress> address = ParseIp(ip);
  std::vector<std::string> values;
  values.reserve(part.hosts.size());
  for (const size_t i : part.hosts) {
    const DomainConfig& host = setup.domains[i];
    values.push_back(host.HostId && address ? CanonicalIp(WithHostId(*address, *host.HostId))
                                            : ip);
  }

  // Asked before the hosts are taken: on hold, none is, unless this pass
  // met the hold itself, whose hosts each get their failure line.
  const bool on_hold = !met_hold && setup.client->OnHold();
  uint64_t cycle = 0;
  bool unchanged = true;
  std::vector<size_t> mine;  // positions in part.hosts this part works on
  {
    MutexLock lock(mu_);
    uint64_t& cycles = cycles_[part.key];
    if (trigger == Trigger::kSchedule) ++cycles;
    cycle = cycles;
    for (size_t k = 0; k < part.hosts.size(); ++k) {
      if (setup.hosts[part.hosts[k]]->published != values[k]) unchanged = false;
    }
    if (!unchanged && !on_hold) {
      for (size_t k = 0; k < part.hosts.size(); ++k) {
        HostState& h = *setup.hosts[part.hosts[k]];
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
    const Setup& setup;
    const std::vector<size_t>& mine;
    const size_t& finished;
    const std::vector<size_t>& hosts;
    ~LetGo() {
      if (finished == mine.size()) return;
      MutexLock lock(updater->mu_);
      for (size_t k = finished; k < mine.size(); ++k) {
        setup.hosts[hosts[mine[k]]]->busy = false;
      }
    }
  } let_go{this, setup, mine, finished, part.hosts};

  const std::string& group = part.key;
  for (const size_t k : mine) {
    const size_t i = part.hosts[k];
    const DomainConfig& host = setup.domains[i];
    std::string value = values[k];
    {
      // A later pass may have learnt a newer address of the group while
      // this one worked on the hosts before: the host goes to that one,
      // unless it holds it already or waits out a back-off at it.
      MutexLock lock(mu_);
      if (const std::string& newest = addresses_[group]; newest != ip) {
        value = HostValue(host, newest);
        HostState& h = *setup.hosts[i];
        if (!h.Wanted(value, cycle)) {
          h.busy = false;
          ++finished;
          continue;
        }
      }
    }
    RecordChoice choice{host.Line, host.RecordId, host.Create, {}};
    for (;;) {
      if (host.Create) {
        MutexLock lock(mu_);
        choice.kept_id = setup.hosts[i]->created_id;
      }
      const BringResult status = listings.Bring(host.Domain, host.Prefix, value, host.Type, choice);
      // The group's newest address, when it changed while the host was
      // being brought to `value`: the host is brought to it at once,
      // before anyone else may take it.
      std::string again;
      EventSet fired = 0;
      std::string previous;  // what the host held before, for its events
      {
        MutexLock lock(mu_);
        HostState& h = *setup.hosts[i];
        if (status) {
          fired = EventTracker::HostSucceeded(h.told, status->changed);
          if (fired != 0 && events.active()) previous = status->previous;
          h.Succeeded(value);
          if (status->kept_listed) h.created_id.clear();
          if (!status->created_id.empty()) h.created_id = status->created_id;
        } else {
          fired = EventTracker::HostFailed(h.told, status.error().kind);
          if (fired != 0 && events.active()) previous = h.published;
          h.Failed(status.error().kind, value, cycle);
        }
        if (const std::string newest = HostValue(host, addresses_[group]);
            newest != value && h.Wanted(newest, cycle)) {
          again = newest;
        } else {
          h.busy = false;
          ++finished;
        }
      }
      const std::string line = HostLine(value, host, status.has_value());
      logger_.Print(line);
      events.AddHost(fired, i, host, value, previous, line);
      if (status) {
        events.AddPause(events_.Succeeded(*setup.client), line);
      } else {
        const FailureKind kind = status.error().kind;
        if (kind == FailureKind::kRefused || kind == FailureKind::kOnHold) met_hold = true;
        if (status.error().hold) {
          const std::string hold_line = HoldLine(*status.error().hold);
          logger_.Print(hold_line);
          events.AddPause(events_.HoldBegan(), hold_line);
        }
      }
      if (again.empty()) break;
      if (met_hold || setup.client->OnHold()) {
        // On hold: the pass after the hold takes the host.
        MutexLock lock(mu_);
        setup.hosts[i]->busy = false;
        ++finished;
        break;
      }
      value = std::move(again);
    }
  }
}

}  // namespace vexal
