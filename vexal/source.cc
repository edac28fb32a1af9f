#include "vexal/source.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vexal/mutex.h"

namespace vexal {
namespace {

class EchoSource : public AddressSource {
 public:
  EchoSource(HttpClient& http, std::string url, bool ipv6, bool family_only)
      : http_(http), url_(std::move(url)), ipv6_(ipv6), family_only_(family_only) {}

  Result<std::string> Lookup() override {
    if (ipv6_) return GetPublicNetworkIpv6(http_, url_);
    Result<std::string> address = GetPublicNetworkIp(http_, url_);
    if (address && family_only_) {
      const std::optional<IpAddress> parsed = ParseIp(*address);
      if (!parsed || !IsIpv4Mapped(*parsed)) return Fail("ip not found");
    }
    return address;
  }

 private:
  HttpClient& http_;
  const std::string url_;
  const bool ipv6_;
  const bool family_only_;
};

// The most distinct passed-over addresses remembered, so that a line that
// changes its address again and again cannot grow the set for ever.
constexpr size_t kMaxRememberedPassedOver = 64;

class InterfaceSource : public AddressSource {
 public:
  InterfaceSource(Rtnetlink& nl, std::string name, bool ipv6, Logger& logger)
      : nl_(nl), name_(std::move(name)), ipv6_(ipv6), logger_(logger) {}

  Result<std::string> Lookup() override {
    std::vector<std::string> lines;
    Result<std::string> result = pick(lines);
    for (const std::string& line : lines) logger_.Print(line);
    return result;
  }

  std::string_view Interface() const override { return name_; }

 private:
  // Why the interface gives nothing; kNone while it gives an address.
  enum class Reason { kNone, kMissing, kDown, kNoAddress, kUnreadable };

  Result<std::string> pick(std::vector<std::string>& lines) EXCLUDES(mu_) {
    const Result<InterfaceState> state = ReadInterface(nl_, name_, ipv6_);
    if (!state) return without(Reason::kUnreadable, lines);
    if (!state->link) return without(Reason::kMissing, lines);
    if (!state->link->up) return without(Reason::kDown, lines);
    std::optional<IpAddress> address;
    if (ipv6_) {
      address = PickIpv6(state->addresses);
    } else {
      Picked picked = PickIpv4(state->addresses);
      passedOver(picked.passed_over, lines);
      address = picked.address;
    }
    if (!address) return without(Reason::kNoAddress, lines);
    MutexLock lock(mu_);
    reason_ = Reason::kNone;
    return CanonicalIp(*address);
  }

  std::unexpected<Error> without(Reason reason, std::vector<std::string>& lines) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (reason_ != reason) {
      reason_ = reason;
      switch (reason) {
        case Reason::kMissing:
          lines.push_back("接口" + name_ + "不存在\n");
          break;
        case Reason::kDown:
          lines.push_back("接口" + name_ + "未启用\n");
          break;
        case Reason::kNoAddress:
          lines.push_back("接口" + name_ + (ipv6_ ? "没有可用的IPv6地址\n" : "没有可用的IPv4地址\n"));
          break;
        case Reason::kUnreadable:
          lines.push_back("无法读取接口" + name_ + "的地址\n");
          break;
        case Reason::kNone:
          break;
      }
    }
    return std::unexpected(Error{"no address on interface " + name_});
  }

  void passedOver(const std::vector<IpAddress>& addresses, std::vector<std::string>& lines)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (const IpAddress& a : addresses) {
      std::string text = CanonicalIp(a);
      if (told_.contains(text)) continue;
      if (told_.size() >= kMaxRememberedPassedOver) told_.clear();
      lines.push_back("接口" + name_ + "的地址" + text + "不是公网地址，已跳过\n");
      told_.insert(std::move(text));
    }
  }

  Rtnetlink& nl_;
  const std::string name_;
  const bool ipv6_;
  Logger& logger_;
  Mutex mu_;  // never held across a log write
  Reason reason_ GUARDED_BY(mu_) = Reason::kNone;
  std::set<std::string> told_ GUARDED_BY(mu_);  // passed-over addresses already logged
};

}  // namespace

std::unique_ptr<AddressSource> NewEchoSource(HttpClient& http, std::string url, bool ipv6,
                                             bool family_only) {
  return std::make_unique<EchoSource>(http, std::move(url), ipv6, family_only);
}

std::unique_ptr<AddressSource> NewInterfaceSource(Rtnetlink& nl, std::string name, bool ipv6,
                                                  Logger& logger) {
  return std::make_unique<InterfaceSource>(nl, std::move(name), ipv6, logger);
}

std::vector<std::unique_ptr<AddressSource>> MakeSources(
    const std::vector<SourceConfig>& configured, const std::string& default_url, bool ipv6,
    HttpClient& http, Rtnetlink& nl, Logger& logger) {
  std::vector<std::unique_ptr<AddressSource>> sources;
  if (configured.empty()) {
    sources.push_back(NewEchoSource(http, default_url, ipv6, false));
    return sources;
  }
  for (const SourceConfig& source : configured) {
    if (source.kind == SourceConfig::Kind::kInterface) {
      sources.push_back(NewInterfaceSource(nl, source.Value, ipv6, logger));
    } else {
      sources.push_back(NewEchoSource(http, source.Value, ipv6, true));
    }
  }
  return sources;
}

Result<std::string> Family::Lookup() const {
  Result<std::string> address = Fail("no source");
  for (const auto& source : sources) {
    address = source->Lookup();
    if (address) break;
  }
  return address;
}

std::vector<Family> MakeFamilies(const Config& config, const std::string& echo_url,
                                 const std::string& echo6_url, HttpClient& http, Rtnetlink& nl,
                                 Logger& logger) {
  std::vector<Family> families;
  for (const RecordType type : {RecordType::kA, RecordType::kAAAA}) {
    const bool ipv6 = type == RecordType::kAAAA;
    const std::vector<SourceConfig>& common = ipv6 ? config.Ipv6Sources : config.Ipv4Sources;
    const std::string& url = ipv6 ? echo6_url : echo_url;
    const size_t first = families.size();
    families.push_back({type, MakeSources(common, url, ipv6, http, nl, logger), {}});
    for (const DomainConfig& host : config.DomainList) {
      if (host.Type != type || host.Sources.empty() || host.Sources == common) continue;
      const bool made = std::any_of(families.begin() + static_cast<ptrdiff_t>(first),
                                    families.end(),
                                    [&](const Family& f) { return f.own == host.Sources; });
      if (made) continue;
      families.push_back({type, MakeSources(host.Sources, url, ipv6, http, nl, logger),
                          host.Sources});
    }
  }
  return families;
}

std::vector<Family> EchoFamilies(HttpClient& http, const std::string& echo_url,
                                 const std::string& echo6_url) {
  std::vector<Family> families(2);
  families[0].type = RecordType::kA;
  families[0].sources.push_back(NewEchoSource(http, echo_url, false, false));
  families[1].type = RecordType::kAAAA;
  families[1].sources.push_back(NewEchoSource(http, echo6_url, true, false));
  return families;
}

}  // namespace vexal
