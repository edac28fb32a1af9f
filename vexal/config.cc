#include "vexal/config.h"

#include "brivel/brivel.h"

namespace vexal {

bool Config::Empty() const { return LoginToken.empty() || DomainList.empty(); }

Config GetIniConfig(const std::string& path) {
  Config config;
  brivel::Brivel doc;
  if (!doc.LoadFile(path)) return config;

  const std::string id = doc.GetString("common", "id");
  const std::string token = doc.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  for (const std::string& name : doc.GetNames("^domain<.+>$")) {
    std::string domain = doc.GetString(name, "domain");
    std::string prefix = doc.GetString(name, "prefix");
    if (domain.empty() || prefix.empty()) continue;
    config.DomainList.push_back(
        DomainConfig{std::move(domain), std::move(prefix)});
  }
  return config;
}

}  // namespace vexal
