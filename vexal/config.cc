#include "vexal/config.h"

#include "brivel/brivel.h"

namespace vexal {
namespace {

// The token and the hosts that a loaded document names.
Config ConfigOf(const brivel::Brivel& doc) {
  Config config;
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

}  // namespace

bool Config::Empty() const { return LoginToken.empty() || DomainList.empty(); }

Config ConfigFromText(std::string_view ini) {
  brivel::Brivel doc;
  doc.LoadText(ini);
  return ConfigOf(doc);
}

Config GetIniConfig(const std::string& path) {
  brivel::Brivel doc;
  if (!doc.LoadFile(path, kMaxConfigBytes)) return Config{};
  return ConfigOf(doc);
}

}  // namespace vexal
