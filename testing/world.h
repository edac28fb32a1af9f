// A small private Internet for end-to-end runs of the shipped binary: in a
// network and mount namespace of its own, the DNSPod API host and the echo
// hosts (the built-in IPv4 and IPv6 ones, and a second IPv4 one that a
// configuration may name) resolve to loopback addresses where stand-ins
// answer over HTTPS with certificates of a throw-away CA, which the system
// trust store (the bundle and the hashed directory) is made to hold instead
// of the real one. Interfaces for the program to read are made with
// AddInterface and RunIp (testing/netns.h) in the same network.
#ifndef TESTING_WORLD_H_
#define TESTING_WORLD_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/name_server.h"
#include "testing/standin.h"
#include "testing/test_pki.h"
#include "vexal/config.h"
#include "vexal/error.h"

namespace testing_support {

// The login token the stand-in accepts, and the id/token pair that joins to
// it in a configuration file.
inline constexpr char kTokenId[] = "420042";
inline constexpr char kTokenText[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr char kLoginToken[] = "420042,0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The API 3.0 key pair the stand-in accepts (World gives it to the API
// stand-in), written by World::WriteApi3Config.
inline constexpr char kSecretId[] = "AKIDvexalWorldSecretId00000000000000";
inline constexpr char kSecretKey[] = "vexalWorldSecretKey0000000000000";

// Where the names resolve inside the namespace. One stand-in at kApiAddress
// answers both APIs: the legacy form API at kApiHost, API 3.0 at its
// endpoint and at its international site's.
inline constexpr char kApiHost[] = "dnsapi.cn";
inline constexpr char kApiAddress[] = "127.0.0.2";
inline constexpr char kApi3Host[] = "dnspod.tencentcloudapi.com";
inline constexpr char kApi3IntlHost[] = "dnspod.intl.tencentcloudapi.com";
inline constexpr char kEchoHost[] = "api.ipify.org";
inline constexpr char kEchoAddress[] = "127.0.0.3";
// The IPv6 echo host: reached over IPv6 only, on the IPv6 loopback address.
inline constexpr char kEcho6Host[] = "api6.ipify.org";
inline constexpr char kEcho6Address[] = "::1";
// A second IPv4 echo host, asked only when a configuration names it
// (kEcho2Url).
inline constexpr char kEcho2Host[] = "echo2.example.org";
inline constexpr char kEcho2Address[] = "127.0.0.4";
// The echo services' URLs, as a configuration's "ipv4" or "ipv6" names them.
inline constexpr char kEchoUrl[] = "https://api.ipify.org/";
inline constexpr char kEcho2Url[] = "https://echo2.example.org/";
// Where World::UnmapName's name server listens (port 53).
inline constexpr char kSilentDnsAddress[] = "127.0.0.53";
// Where World::ServeNamesOverDns's name server listens (port 53).
inline constexpr char kNameServerAddress[] = "127.0.0.54";

// The values of a configuration's "ipv4" and "ipv6" keys in [common],
// written verbatim; an empty one is left out.
struct ConfigSources {
  std::string ipv4 = {};
  std::string ipv6 = {};
};

// What a configuration for API 3.0 holds in [common] besides the sources.
struct Api3Account {
  std::string secret_id = kSecretId;
  std::string secret_key = kSecretKey;
  bool token = false;         // the legacy token's "id" and "token" as well
  std::string endpoint = {};  // the "endpoint" value; "": no such line
};

// Not thread-safe; build and drive it from one thread (the stand-ins serve
// on threads of their own).
class World {
 public:
  // Enters the private namespaces (the calling process must still be
  // single-threaded), makes the CA and the server certificate, binds the
  // trust store directory and the hosts file. Does not start the stand-ins.
  static vexal::Result<std::unique_ptr<World>> Create();
  // Stops the stand-ins (joining their threads) and undoes the binds; the
  // process stays in the namespaces. Once it is single-threaded again it may
  // Create another World.
  ~World();

  // Which certificate a stand-in shows.
  enum class Cert {
    kTrusted,    // for every host name, from the CA in the trust store
    kOtherCa,    // for every host name, from a CA the store does not hold
    kOtherName,  // from the trusted CA, but for another host name only
  };

  // How the system trust store directory (/etc/ssl/certs) is laid out.
  enum class Trust {
    kBundleAndHashed,  // the trusted CA as the bundle and by hashed name
    kBundleOnly,       // the trusted CA as the bundle; no hashed names
    kHashedOnly,       // the trusted CA by hashed name; the bundle holds
                       // the untrusted CA only
    kEmpty,            // an empty bundle and no hashed names
  };
  // Binds a fresh trust store directory laid out as `trust` over the
  // system's (Create starts with kBundleAndHashed). Takes effect for
  // programs started afterwards.
  vexal::Status SetTrust(Trust trust);

  // Starts (or restarts) the stand-ins on port 443 of their addresses,
  // showing `cert`. The zones live on across a restart; the echo text,
  // faults and recorded requests do not.
  vexal::Status StartApi(Cert cert = Cert::kTrusted);
  vexal::Status StartEcho(Cert cert = Cert::kTrusted);
  vexal::Status StartEcho6(Cert cert = Cert::kTrusted);
  vexal::Status StartEcho2(Cert cert = Cert::kTrusted);
  void StopApi();
  void StopEcho();
  void StopEcho6();
  void StopEcho2();

  // Takes `name` (one of the hosts above) out of the hosts file, so that it
  // is looked up through DNS, and points the resolver (/etc/resolv.conf) at
  // a name server of the world's own, on kSilentDnsAddress, that takes the
  // queries and never answers; the resolver is told to wait 30 s a try, two
  // tries, so that only a caller's own time limit ends a lookup. Takes
  // effect for lookups that begin afterwards.
  vexal::Status UnmapName(const std::string& name);
  // Puts every name back in the hosts file (the resolver's setting stays).
  vexal::Status MapAllNames();
  // Serves every name of the world from a name server of its own on
  // kNameServerAddress (testing/name_server.h), points the resolver at it
  // and takes every name out of the hosts file, so that each lookup that
  // begins afterwards goes through DNS. MapAllNames puts the names back.
  vexal::Status ServeNamesOverDns();
  // The name server of ServeNamesOverDns; nullptr before it.
  const testing_support::NameServer* name_server() const { return name_server_.get(); }

  testing_support::Standin& api() { return *api_; }
  testing_support::Standin& echo() { return *echo_; }
  testing_support::Standin& echo6() { return *echo6_; }
  // Only after StartEcho2.
  testing_support::Standin& echo2() { return *echo2_; }
  const std::string& dir() const { return pki_->dir(); }

  using Sources = ConfigSources;

  // Writes a configuration file with the world's token, `sources` and
  // `hosts`, with "type = AAAA" for an AAAA host and no type line for an A
  // host, "host_id = " with the host's HostId when it has one, "line = ",
  // "record_id = " with its Line and RecordId when they are not empty,
  // "create = yes" for a host with Create, and the host's own "ipv4 = "
  // (A) or "ipv6 = " (AAAA) with its Sources, readable
  // by its owner only (mode 0600, as a file holding a secret should be);
  // returns its path.
  std::string WriteConfig(const std::vector<vexal::DomainConfig>& hosts,
                          const Sources& sources = {},
                          const std::string& name = "vexal.ini") const;
  // The same with `account` in [common] in place of the token: "secret_id"
  // and "secret_key", then the token's lines when it asks for them, then
  // "endpoint" when it names one.
  std::string WriteApi3Config(const std::vector<vexal::DomainConfig>& hosts,
                              const Api3Account& account, const Sources& sources = {},
                              const std::string& name = "vexal.ini") const;

 private:
  World() = default;
  // Writes the file at dir()/`name` with `common` (the lines of [common]
  // before the sources), `sources` and `hosts`, mode 0600.
  std::string WriteFile(const std::string& common, const std::vector<vexal::DomainConfig>& hosts,
                        const Sources& sources, const std::string& name) const;
  // The CA that the trust store never holds, made on first use.
  vexal::Result<testing_support::TestPki*> OtherCa();
  // The files of `cert`, made on first use.
  vexal::Result<testing_support::ServerCert> CertFiles(Cert cert);

  std::unique_ptr<testing_support::TestPki> pki_;
  std::unique_ptr<testing_support::TestPki> other_ca_;  // not in the trust store
  testing_support::ServerCert cert_;
  int trust_dirs_ = 0;  // trust store directories written so far
  std::optional<testing_support::ServerCert> other_ca_cert_, other_name_cert_;
  std::unique_ptr<testing_support::Standin> api_, echo_, echo6_, echo2_;
  std::vector<std::string> bound_;  // the targets bound over, oldest first
  int silent_dns_ = -1;  // the UDP socket of the silent name server
  std::unique_ptr<testing_support::NameServer> name_server_;
};

// The message part of a log line, after checking that it starts with a time
// stamp "YYYY/MM/DD HH:MM:SS "; the whole line, prefixed with "BAD: ", when
// it does not.
std::string LogMessage(const std::string& line);

}  // namespace testing_support

#endif  // TESTING_WORLD_H_
