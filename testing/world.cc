#include "testing/world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "testing/netns.h"
#include "vexal/iptext.h"

namespace testing_support {

namespace {
constexpr char kResolvConf[] = "/etc/resolv.conf";

// Every host name of the world, with its address.
const std::vector<std::pair<std::string, std::string>>& Names() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {kApiHost, kApiAddress},
      {kApi3Host, kApiAddress},
      {kApi3IntlHost, kApiAddress},
      {kEchoHost, kEchoAddress},
      {kEcho6Host, kEcho6Address},
      {kEcho2Host, kEcho2Address}};
  return names;
}

std::vector<std::string> HostNames() {
  std::vector<std::string> out;
  for (const auto& [host, address] : Names()) out.push_back(host);
  return out;
}
}  // namespace

vexal::Result<std::unique_ptr<World>> World::Create() {
  if (auto entered = EnterPrivateNetwork(); !entered) {
    return std::unexpected(entered.error());
  }
  std::unique_ptr<World> world(new World());
  auto pki = testing_support::TestPki::Create("vexal test CA");
  if (!pki) return std::unexpected(pki.error());
  world->pki_ = std::move(*pki);
  auto cert = world->pki_->IssueServer("server", HostNames(), {});
  if (!cert) return std::unexpected(cert.error());
  world->cert_ = *cert;
  if (auto bound = world->SetTrust(Trust::kBundleAndHashed); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto mapped = MapNames(world->dir(), Names()); !mapped) {
    return std::unexpected(mapped.error());
  }
  world->bound_.push_back(kHostsFile);
  return world;
}

World::~World() {
  StopApi();
  StopEcho();
  StopEcho6();
  StopEcho2();
  if (silent_dns_ >= 0) close(silent_dns_);
  // Newest first, while the files bound are still there (they go with
  // pki_). A later World's mount namespace starts as a copy of this one,
  // and could not bind over a target whose bound file is deleted.
  for (auto target = bound_.rbegin(); target != bound_.rend(); ++target) {
    (void)Unbind(*target);
  }
}

static vexal::Status Restart(std::unique_ptr<testing_support::Standin>& server,
                             const char* address,
                             const testing_support::ServerCert& cert) {
  testing_support::Options options;
  options.host = address;
  options.port = 443;
  options.cert_file = cert.cert_file;
  options.key_file = cert.key_file;
  options.token = kLoginToken;
  options.secrets = {{kSecretId, kSecretKey}};
  auto next = std::make_unique<testing_support::Standin>(options);
  if (server) {
    server->Stop();
    // The zones live on across a restart, as they would at the provider.
    if (auto kept = next->SetZones(server->Zones()); !kept) return kept;
  }
  if (auto started = next->Start(); !started) return started;
  server = std::move(next);
  return {};
}

vexal::Result<testing_support::TestPki*> World::OtherCa() {
  if (!other_ca_) {
    // A directory of its own, so that its ca.pem stays apart from the
    // trusted one.
    auto ca = testing_support::TestPki::Create("vexal untrusted CA");
    if (!ca) return std::unexpected(ca.error());
    other_ca_ = std::move(*ca);
  }
  return other_ca_.get();
}

vexal::Status World::SetTrust(Trust trust) {
  namespace fs = std::filesystem;
  const fs::path certs = dir() + "/certs-" + std::to_string(++trust_dirs_);
  std::error_code ec;
  fs::create_directories(certs, ec);
  if (ec) return vexal::Fail("cannot make " + certs.string() + ": " + ec.message());
  const fs::path bundle = certs / "ca-certificates.crt";
  std::string bundle_source = pki_->ca_file();
  if (trust == Trust::kHashedOnly) {
    auto other = OtherCa();
    if (!other) return std::unexpected(other.error());
    bundle_source = (*other)->ca_file();
  }
  if (trust == Trust::kEmpty) {
    std::ofstream(bundle.string(), std::ios::trunc);
    if (!fs::exists(bundle)) ec = std::make_error_code(std::errc::io_error);
  } else {
    fs::copy_file(bundle_source, bundle, ec);
  }
  if (!ec && trust != Trust::kBundleOnly && trust != Trust::kEmpty) {
    fs::copy_file(pki_->ca_file(), certs / pki_->HashedName(), ec);
  }
  if (ec) return vexal::Fail("cannot write " + certs.string() + ": " + ec.message());
  if (auto bound = BindFile(certs, kSystemCaDir); !bound) return bound;
  bound_.push_back(kSystemCaDir);
  return {};
}

vexal::Result<testing_support::ServerCert> World::CertFiles(Cert cert) {
  switch (cert) {
    case Cert::kTrusted:
      return cert_;
    case Cert::kOtherCa:
      if (!other_ca_cert_) {
        auto other = OtherCa();
        if (!other) return std::unexpected(other.error());
        auto issued =
            (*other)->IssueServer("server", HostNames(), {});
        if (!issued) return std::unexpected(issued.error());
        other_ca_cert_ = *issued;
      }
      return *other_ca_cert_;
    case Cert::kOtherName:
      if (!other_name_cert_) {
        auto issued = pki_->IssueServer("other-name", {"other.example.org"}, {});
        if (!issued) return std::unexpected(issued.error());
        other_name_cert_ = *issued;
      }
      return *other_name_cert_;
  }
  return vexal::Fail("unknown certificate kind");
}

vexal::Status World::StartApi(Cert cert) {
  auto files = CertFiles(cert);
  if (!files) return std::unexpected(files.error());
  return Restart(api_, kApiAddress, *files);
}

vexal::Status World::StartEcho(Cert cert) {
  auto files = CertFiles(cert);
  if (!files) return std::unexpected(files.error());
  return Restart(echo_, kEchoAddress, *files);
}
vexal::Status World::StartEcho6(Cert cert) {
  auto files = CertFiles(cert);
  if (!files) return std::unexpected(files.error());
  return Restart(echo6_, kEcho6Address, *files);
}
vexal::Status World::StartEcho2(Cert cert) {
  auto files = CertFiles(cert);
  if (!files) return std::unexpected(files.error());
  return Restart(echo2_, kEcho2Address, *files);
}
void World::StopApi() {
  if (api_) api_->Stop();
}
void World::StopEcho() {
  if (echo_) echo_->Stop();
}
void World::StopEcho6() {
  if (echo6_) echo6_->Stop();
}
void World::StopEcho2() {
  if (echo2_) echo2_->Stop();
}

vexal::Status World::UnmapName(const std::string& name) {
  if (silent_dns_ < 0) {
    // Queries wait in the socket's buffer, unread and unanswered; being
    // bound, the port never answers "unreachable" either.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return vexal::Fail("cannot make the name server's socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, kSilentDnsAddress, &address.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return vexal::Fail(std::string("cannot bind ") + kSilentDnsAddress + ":53");
    }
    silent_dns_ = fd;
    const std::string resolv = dir() + "/resolv.conf";
    std::ofstream out(resolv, std::ios::trunc);
    out << "nameserver " << kSilentDnsAddress << "\noptions timeout:30 attempts:2\n";
    out.close();
    if (!out) return vexal::Fail("cannot write " + resolv);
    if (auto bound = BindFile(resolv, kResolvConf); !bound) return bound;
    bound_.push_back(kResolvConf);
  }
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [host, address] : Names()) {
    if (host != name) names.emplace_back(host, address);
  }
  if (auto mapped = MapNames(dir(), names); !mapped) return mapped;
  bound_.push_back(kHostsFile);
  return {};
}

vexal::Status World::ServeNamesOverDns() {
  if (!name_server_) {
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& [host, address] : Names()) names[host].push_back(address);
    auto started = NameServer::Start(kNameServerAddress, names);
    if (!started) return std::unexpected(started.error());
    name_server_ = std::move(*started);
  }
  const std::string resolv = dir() + "/resolv.conf";
  std::ofstream out(resolv, std::ios::trunc);
  out << "nameserver " << kNameServerAddress << "\n";
  out.close();
  if (!out) return vexal::Fail("cannot write " + resolv);
  if (auto bound = BindFile(resolv, kResolvConf); !bound) return bound;
  bound_.push_back(kResolvConf);
  if (auto mapped = MapNames(dir(), {}); !mapped) return mapped;
  bound_.push_back(kHostsFile);
  return {};
}

vexal::Status World::MapAllNames() {
  if (auto mapped = MapNames(dir(), Names()); !mapped) return mapped;
  bound_.push_back(kHostsFile);
  return {};
}

std::string World::WriteConfig(const std::vector<vexal::DomainConfig>& hosts,
                               const Sources& sources, const std::string& name) const {
  return WriteFile(std::string("id = ") + kTokenId + "\ntoken = " + kTokenText + "\n", hosts,
                   sources, name);
}

std::string World::WriteApi3Config(const std::vector<vexal::DomainConfig>& hosts,
                                   const Api3Account& account, const Sources& sources,
                                   const std::string& name) const {
  std::string common =
      "secret_id = " + account.secret_id + "\nsecret_key = " + account.secret_key + "\n";
  if (account.token) {
    common += std::string("id = ") + kTokenId + "\ntoken = " + kTokenText + "\n";
  }
  if (!account.endpoint.empty()) common += "endpoint = " + account.endpoint + "\n";
  return WriteFile(common, hosts, sources, name);
}

std::string World::WriteFile(const std::string& common,
                             const std::vector<vexal::DomainConfig>& hosts,
                             const Sources& sources, const std::string& name) const {
  const std::string path = dir() + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << "[common]\n" << common;
  if (!sources.ipv4.empty()) out << "ipv4 = " << sources.ipv4 << "\n";
  if (!sources.ipv6.empty()) out << "ipv6 = " << sources.ipv6 << "\n";
  for (size_t i = 0; i < hosts.size(); ++i) {
    out << "\n[domain<" << i << ">]\ndomain = " << hosts[i].Domain
        << "\nprefix = " << hosts[i].Prefix << "\n";
    if (hosts[i].Type == vexal::RecordType::kAAAA) out << "type = AAAA\n";
    if (hosts[i].HostId) out << "host_id = " << vexal::CanonicalIp(*hosts[i].HostId) << "\n";
    if (!hosts[i].Line.empty()) out << "line = " << hosts[i].Line << "\n";
    if (!hosts[i].RecordId.empty()) out << "record_id = " << hosts[i].RecordId << "\n";
    if (hosts[i].Create) out << "create = yes\n";
    if (!hosts[i].Sources.empty()) {
      out << (hosts[i].Type == vexal::RecordType::kAAAA ? "ipv6 =" : "ipv4 =");
      for (const vexal::SourceConfig& source : hosts[i].Sources) {
        out << (source.kind == vexal::SourceConfig::Kind::kInterface ? " interface:" : " ")
            << source.Value;
      }
      out << "\n";
    }
  }
  out.close();
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write,
                               ignored);
  return path;
}

std::string LogMessage(const std::string& line) {
  static const RE2 stamp(
      R"(^[0-9]{4}/(?:0[1-9]|1[0-2])/(?:0[1-9]|[12][0-9]|3[01]) (?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] )");
  re2::StringPiece rest(line);
  if (!RE2::Consume(&rest, stamp)) return "BAD: " + line;
  return std::string(rest);
}

}  // namespace testing_support
