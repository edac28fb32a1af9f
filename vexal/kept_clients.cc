#include "vexal/kept_clients.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vexal/digest.h"

namespace vexal {
namespace {

// Appends `text` to `out`, its length (8 bytes) first, so that no two lists
// of texts run together into the same bytes.
void AppendField(std::string& out, std::string_view text) {
  uint64_t size = text.size();
  for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
  out.append(text);
}

// Fills `out` from the kernel's random source (getrandom(2), which needs no
// /dev); false when the kernel does not give it.
bool RandomBytes(std::span<unsigned char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

KeptClients::KeptClients(Maker make) : make_(std::move(make)) { keyed_ = RandomBytes(key_); }

KeptClients::~KeptClients() { Cleanse(key_.data(), key_.size()); }

std::optional<KeptClients::Account> KeptClients::accountOf(const Config& config) const {
  if (!keyed_) return std::nullopt;
  // The credentials, in a buffer of its own that is overwritten before it
  // is freed: the one copy made of them here.
  std::string text;
  text.reserve(3 * 8 + config.LoginToken.size() + config.SecretId.size() +
               config.SecretKey.size() + 1);
  AppendField(text, config.LoginToken);
  AppendField(text, config.SecretId);
  AppendField(text, config.SecretKey);
  text.push_back(config.Intl ? '1' : '0');
  Account account{};
  const bool ok = HmacSha256(key_, text, account).has_value();
  Cleanse(text.data(), text.size());
  if (!ok) return std::nullopt;
  return account;
}

std::shared_ptr<Provider> KeptClients::For(const Config& config) {
  const std::optional<Account> account = accountOf(config);
  MutexLock lock(mu_);
  if (!account) return make_(config);
  std::vector<Kept> before = std::move(kept_);
  const std::optional<Account> in_use =
      before.empty() ? std::nullopt : std::optional<Account>(before.front().account);
  kept_.clear();
  kept_.reserve(kKeptClients);
  // The one for this account first, kept or new.
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it->account == *account) {
      kept_.push_back(std::move(*it));
      before.erase(it);
      break;
    }
  }
  if (kept_.empty()) kept_.push_back({*account, make_(config)});
  // Then the one in use until now, and those on hold, in the order given.
  for (Kept& k : before) {
    if (kept_.size() == kKeptClients) break;
    if (k.account == in_use || k.client->OnHold()) kept_.push_back(std::move(k));
  }
  return kept_[0].client;
}

size_t KeptClients::size() const {
  MutexLock lock(mu_);
  return kept_.size();
}

}  // namespace vexal
