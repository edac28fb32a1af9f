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
                 std::string echo_url, Logger& logger)
    : client_(client),
      config_(config),
      http_(http),
      echo_url_(std::move(echo_url)),
      logger_(logger),
      published_(config.DomainList.size()) {}

void Updater::UpdateDnspodRecords() {
  const Result<std::string> address = GetPublicNetworkIp(http_, echo_url_);
  if (!address) return;
  const std::string& ip = *address;

  const std::vector<std::string> published = published_.Copy();
  if (std::ranges::all_of(published,
                          [&](const std::string& p) { return p == ip; })) {
    logger_.Print(UnchangedLine(ip));
    return;
  }

  const std::vector<DomainConfig>& hosts = config_.DomainList;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (published[i] == ip) continue;  // already brought to this address
    const Status status = client_.SetDdnsRecord(hosts[i].Domain,
                                                hosts[i].Prefix, ip);
    logger_.Print(HostLine(ip, hosts[i], status.has_value()));
    if (status) published_.Store(i, ip);
  }
}

}  // namespace vexal
