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

}  // namespace

std::vector<std::string> PublishedAddresses::Copy() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

void PublishedAddresses::Store(size_t host, const std::string& address) {
  std::lock_guard lock(mu_);
  addresses_.at(host) = address;
}

Updater::Updater(DNSPod& client, const Config& config, HttpClient& http,
                 std::string echo_url, std::string echo6_url, Logger& logger)
    : client_(client),
      config_(config),
      http_(http),
      echo_url_(std::move(echo_url)),
      echo6_url_(std::move(echo6_url)),
      logger_(logger),
      published_(config.DomainList.size()) {
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    (config.DomainList[i].Type == RecordType::kAAAA ? aaaa_hosts_ : a_hosts_)
        .push_back(i);
  }
}

void Updater::UpdateDnspodRecords() {
  if (!a_hosts_.empty()) {
    if (const Result<std::string> ip = GetPublicNetworkIp(http_, echo_url_)) {
      UpdateHosts(*ip, a_hosts_);
    }
  }
  if (!aaaa_hosts_.empty()) {
    if (const Result<std::string> ip =
            GetPublicNetworkIpv6(http_, echo6_url_)) {
      UpdateHosts(*ip, aaaa_hosts_);
    }
  }
}

void Updater::UpdateHosts(const std::string& ip,
                          const std::vector<size_t>& hosts) {
  const std::vector<std::string> published = published_.Copy();
  if (std::ranges::all_of(hosts,
                          [&](size_t i) { return published[i] == ip; })) {
    logger_.Print(UnchangedLine(ip));
    return;
  }

  for (const size_t i : hosts) {
    if (published[i] == ip) continue;  // already brought to this address
    const DomainConfig& host = config_.DomainList[i];
    const Status status =
        client_.SetDdnsRecord(host.Domain, host.Prefix, ip, host.Type);
    logger_.Print(HostLine(ip, host, status.has_value()));
    if (status) published_.Store(i, ip);
  }
}

}  // namespace vexal
