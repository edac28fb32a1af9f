#include "vexal/config.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "brivel/brivel.h"
#include "vexal/digest.h"

namespace vexal {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") {
    return false;
  }
  return std::ranges::none_of(name, [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' ||
           c == 0x7f;
  });
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// "<host>[:<port>][<rest>]" after the scheme, as SourceOf describes.
bool IsUrlTail(std::string_view tail) {
  size_t i = 0;
  if (tail.starts_with('[')) {
    const size_t close = tail.find(']');
    if (close == std::string_view::npos) return false;
    const auto address = ParseIp(tail.substr(1, close - 1));
    if (!address || IsIpv4Mapped(*address)) return false;
    i = close + 1;
  } else {
    while (i < tail.size() && IsHostChar(tail[i])) ++i;
    if (i == 0 || tail[0] == '.' || tail[0] == '-') return false;
  }
  if (i < tail.size() && tail[i] == ':') {
    const size_t start = ++i;
    while (i < tail.size() && tail[i] >= '0' && tail[i] <= '9') ++i;
    if (i == start || i - start > 5) return false;
  }
  if (i == tail.size()) return true;
  if (tail[i] != '/' && tail[i] != '?' && tail[i] != '#') return false;
  return std::ranges::all_of(tail.substr(i),
                             [](char c) { return c > ' ' && c < 0x7f; });
}

// The sources that the value `value` of `key` names, in order; an error
// naming the key and the value when a word is not one.
Result<std::vector<SourceConfig>> SourcesOf(const std::string& value, std::string_view key) {
  std::vector<SourceConfig> sources;
  for (const std::string_view word : Words(value)) {
    std::optional<SourceConfig> source = SourceOf(word);
    if (!source) {
      return Fail("配置项" + std::string(key) + "的值无效：" + value);
    }
    sources.push_back(std::move(*source));
  }
  return sources;
}

// The host ID of a section's "host_id" value, or the reason it cannot be
// used, as the tail of a line.
Result<IpAddress> HostIdOf(std::string_view value, RecordType type) {
  if (type != RecordType::kAAAA) return Fail("host_id只能用于AAAA记录");
  const std::optional<IpAddress> id = ParseIp(value);
  bool upper_zero = id.has_value() && !IsIpv4Mapped(*id);
  for (int k = 0; upper_zero && k < 8; ++k) upper_zero = id->bytes[k] == 0;
  if (!upper_zero) {
    return Fail("host_id无效：" + std::string(value) + "，前64位必须为0");
  }
  return *id;
}

// Whether `value` is a record id: 1 to 19 decimal digits (it fits in 64
// bits, as the providers' ids do).
bool IsRecordId(std::string_view value) {
  return !value.empty() && value.size() <= 19 &&
         std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
}

// The line for Notices that passes over the host `host` for `reason`.
std::string PassedOver(const DomainConfig& host, const std::string& reason) {
  return "域名记录：" + host.Prefix + "." + host.Domain + "的" + reason + "，已跳过\n";
}

// The token, sources and hosts that a loaded document names.
Result<Config> ConfigOf(const brivel::Brivel& doc) {
  Config config;
  const std::string id = doc.GetString("common", "id");
  // The texts as read, in a value that overwrites what is left of them.
  ProviderConfig read(doc.GetString("common", "token"), doc.GetString("common", "secret_id"),
                      doc.GetString("common", "secret_key"));
  ProviderConfig& account = config.Account;
  if (!id.empty() && !read.LoginToken.empty()) account.LoginToken = id + "," + read.LoginToken;
  if (!read.SecretId.empty() && !read.SecretKey.empty()) {
    account.SecretId = std::move(read.SecretId);
    account.SecretKey = std::move(read.SecretKey);
    if (!account.LoginToken.empty()) {
      config.Notices.push_back("同时配置了API令牌和SecretId/SecretKey，使用腾讯云API 3.0\n");
    }
  }
  const std::string endpoint = doc.GetString("common", "endpoint");
  if (endpoint == "intl") {
    account.Intl = true;
  } else if (!endpoint.empty()) {
    config.Notices.push_back("配置项endpoint的值无效：" + endpoint +
                             "，使用dnspod.tencentcloudapi.com\n");
  }

  auto ipv4 = SourcesOf(doc.GetString("common", "ipv4"), "ipv4");
  if (!ipv4) return std::unexpected(std::move(ipv4.error()));
  config.Ipv4Sources = std::move(*ipv4);
  auto ipv6 = SourcesOf(doc.GetString("common", "ipv6"), "ipv6");
  if (!ipv6) return std::unexpected(std::move(ipv6.error()));
  config.Ipv6Sources = std::move(*ipv6);

  const std::string common_create = doc.GetString("common", "create");
  for (const std::string& name : doc.GetNames("^domain<.+>$")) {
    std::string domain = doc.GetString(name, "domain");
    std::string prefix = doc.GetString(name, "prefix");
    if (domain.empty() || prefix.empty()) continue;
    const std::optional<RecordType> type =
        RecordTypeOf(doc.GetString(name, "type"));
    if (!type) continue;
    DomainConfig host{std::move(domain), std::move(prefix), *type, {}};
    const std::string host_id = doc.GetString(name, "host_id");
    if (!host_id.empty()) {
      const Result<IpAddress> parsed = HostIdOf(host_id, *type);
      if (!parsed) {
        config.Notices.push_back("域名记录：" + host.Prefix + "." +
                                 host.Domain + "的" + parsed.error().text +
                                 "，已跳过\n");
        continue;
      }
      host.HostId = *parsed;
    }
    const std::string record_id = doc.GetString(name, "record_id");
    if (!record_id.empty() && !IsRecordId(record_id)) {
      config.Notices.push_back(PassedOver(host, "record_id无效：" + record_id + "，只能是数字"));
      continue;
    }
    host.RecordId = record_id;
    host.Line = doc.GetString(name, "line");
    std::string create = doc.GetString(name, "create");
    if (create.empty()) create = common_create;
    if (!create.empty()) {
      const std::optional<bool> on = SwitchOf(create);
      if (!on) {
        config.Notices.push_back(
            PassedOver(host, "create无效：" + create + "，只能是yes或no"));
        continue;
      }
      host.Create = *on;
    }
    // The host's own sources: its family's key; the other one is no use.
    const bool aaaa = *type == RecordType::kAAAA;
    const char* const own_key = aaaa ? "ipv6" : "ipv4";
    const char* const other_key = aaaa ? "ipv4" : "ipv6";
    Result<std::vector<SourceConfig>> own = SourcesOf(doc.GetString(name, own_key), own_key);
    if (!own) {
      config.Notices.push_back(PassedOver(host, own.error().text));
      continue;
    }
    host.Sources = std::move(*own);
    if (!doc.GetString(name, other_key).empty()) {
      config.Notices.push_back("域名记录：" + host.Prefix + "." + host.Domain + "的配置项" +
                               other_key + "只用于" + (aaaa ? "A" : "AAAA") +
                               "记录，已忽略\n");
    }
    config.DomainList.push_back(std::move(host));
  }
  config.NotifyTargets = NotifyTargetsOf(doc, config.Notices);
  return config;
}

// `text` without the UTF-8 byte-order mark that some editors (Notepad on
// Windows among them) write before the first line. Left in, it would make
// that line's header no header ("\xEF\xBB\xBF[common]" names no section),
// and the file would lack its token. One mark, at the very start, alone.
std::string_view WithoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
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

std::vector<std::string_view> Words(std::string_view value) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < value.size()) {
    if (IsAsciiSpace(value[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < value.size() && !IsAsciiSpace(value[end])) ++end;
    words.push_back(value.substr(i, end - i));
    i = end;
  }
  return words;
}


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

std::optional<bool> SwitchOf(std::string_view value) {
  const auto is = [value](std::string_view name) {
    return std::ranges::equal(value, name, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + ('a' - 'A')) : a) == b;
    });
  };
  if (is("yes") || is("true") || is("1")) return true;
  if (is("no") || is("false") || is("0")) return false;
  return std::nullopt;
}

std::optional<SourceConfig> SourceOf(std::string_view word) {
  constexpr std::string_view kInterface = "interface:";
  if (word.starts_with(kInterface)) {
    const std::string_view name = word.substr(kInterface.size());
    if (!IsInterfaceName(name)) return std::nullopt;
    return SourceConfig{SourceConfig::Kind::kInterface, std::string(name)};
  }
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (word.starts_with(scheme) && IsUrlTail(word.substr(scheme.size()))) {
      return SourceConfig{SourceConfig::Kind::kEcho, std::string(word)};
    }
  }
  return std::nullopt;
}

namespace {

// Overwrites the whole buffer of `text`, beyond its size too: what a
// shorter value or a move left there.
void CleanseText(std::string& text) { Cleanse(text.data(), text.capacity()); }

void AppendField(std::string& out, std::string_view text) {
  uint64_t size = text.size();
  for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
  out.append(text);
}

}  // namespace

ProviderConfig& ProviderConfig::operator=(ProviderConfig other) noexcept {
  LoginToken.swap(other.LoginToken);
  SecretId.swap(other.SecretId);
  SecretKey.swap(other.SecretKey);
  std::swap(Intl, other.Intl);
  return *this;
}

ProviderConfig::~ProviderConfig() {
  CleanseText(LoginToken);
  CleanseText(SecretId);
  CleanseText(SecretKey);
}

void ProviderConfig::AppendAccount(std::string& out) const {
  out.reserve(out.size() + 3 * 8 + LoginToken.size() + SecretId.size() + SecretKey.size() + 1);
  AppendField(out, LoginToken);
  AppendField(out, SecretId);
  AppendField(out, SecretKey);
  out.push_back(Intl ? '1' : '0');
}

bool Config::Empty() const { return Account.Empty() || DomainList.empty(); }

Result<Config> ConfigFromText(std::string_view ini) {
  brivel::Brivel doc;
  doc.LoadText(WithoutByteOrderMark(ini));
  return ConfigOf(doc);
}

Result<Config> GetIniConfig(const std::string& path) {
  Result<Config> config;
  {
    auto text = brivel::ReadWholeFile(path, kMaxConfigBytes);
    if (text) {
      brivel::Brivel doc;
      doc.LoadText(WithoutByteOrderMark(*text));
      std::string().swap(*text);  // the document holds its own copy
      config = ConfigOf(doc);
    }
  }
  if (config) config->DomainList.shrink_to_fit();
  ReleaseFreeMemory();
  return config;
}

}  // namespace vexal
