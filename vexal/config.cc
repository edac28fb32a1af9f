#include "vexal/config.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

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
    const std::optional<RecordType> type =
        RecordTypeOf(doc.GetString(name, "type"));
    if (!type) continue;
    config.DomainList.push_back(
        DomainConfig{std::move(domain), std::move(prefix), *type});
  }
  return config;
}

// Hands the pages of freed blocks back to the system. The document of a
// large file leaves many megabytes of small blocks free, and the C library
// keeps their pages resident as long as any block allocated after them (the
// Config's own) is in use: for the life of the process.
void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

std::optional<RecordType> RecordTypeOf(std::string_view value) {
  const auto is = [value](std::string_view name) {
    return std::ranges::equal(value, name, [](char a, char b) {
      return (a >= 'a' && a <= 'z' ? static_cast<char>(a - ('a' - 'A')) : a) == b;
    });
  };
  if (value.empty() || is("A")) return RecordType::kA;
  if (is("AAAA")) return RecordType::kAAAA;
  return std::nullopt;
}

bool Config::Empty() const { return LoginToken.empty() || DomainList.empty(); }

Config ConfigFromText(std::string_view ini) {
  brivel::Brivel doc;
  doc.LoadText(ini);
  return ConfigOf(doc);
}

Config GetIniConfig(const std::string& path) {
  Config config;
  {
    brivel::Brivel doc;
    if (doc.LoadFile(path, kMaxConfigBytes)) config = ConfigOf(doc);
  }
  config.DomainList.shrink_to_fit();
  ReleaseFreeMemory();
  return config;
}

}  // namespace vexal
