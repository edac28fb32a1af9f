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

std::optional<KeptClients::Account> KeptClients::accountOf(
    const ProviderConfig& config) const {
  if (!keyed_) return std::nullopt;
  // The credentials, in a buffer of its own that is overwritten before it
  // is freed: the one copy made of them here.
  std::string text;
  config.AppendAccount(text);
  Account account{};
  const bool ok = HmacSha256(key_, text, account).has_value();
  Cleanse(text.data(), text.size());
  if (!ok) return std::nullopt;
  return account;
}

std::shared_ptr<Provider> KeptClients::For(const ProviderConfig& config) {
  const std::optional<Account> account = accountOf(config);
  MutexLock lock(mu_);
  if (!account) return make_(config);
  // The account in use again: all stays as it is.
  if (!kept_.empty() && kept_.front().account == *account) return kept_.front().client;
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
