// The provider clients of the accounts a process has used, kept across
// re-reads of its configuration, so that a hold stays with the credentials
// that met it: a file that names other credentials and then the first ones
// again gets the first ones' client back, on hold if it was, its pauses
// doubling on from where they were.
#ifndef VEXAL_KEPT_CLIENTS_H_
#define VEXAL_KEPT_CLIENTS_H_

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vexal/config.h"
#include "vexal/mutex.h"
#include "vexal/provider/provider.h"

namespace vexal {

// The most clients kept at once, the one in use among them, whatever the
// file does.
inline constexpr size_t kKeptClients = 4;

// Gives the client for an account (its credentials and endpoint),
// making one only when none is kept for it. Kept are: the client given
// last (the one in use); the one given before it (its requests may still
// be under way, and a refusal may hold it yet); and each other one while
// it is on hold. At most kKeptClients in all; beyond, those given longest
// ago go first; the client in use asked for again changes nothing. A
// client dropped is freed with the last pass that holds it.
//
// The credentials stay where they were: each client holds its own, once,
// as it always does. The keeper holds none of them: it knows an account by
// an HMAC-SHA256 of its credentials under a key drawn at random for the
// keeper (never stored elsewhere, overwritten when the keeper goes), which
// tells equal credentials apart from others and says nothing of them.
// Should the digest or the kernel's random source fail, every call makes a
// client of its own and none is kept.
//
// Thread-safe: mu_ guards the kept clients, and is held while a client is
// made (the maker must not call the keeper).
class KeptClients {
 public:
  using Maker = std::function<std::shared_ptr<Provider>(const ProviderConfig& account)>;

  // `make` makes a new client for an account.
  explicit KeptClients(Maker make);
  ~KeptClients();
  KeptClients(const KeptClients&) = delete;
  KeptClients& operator=(const KeptClients&) = delete;

  // The client for `account`: the one kept for it, or a new one from the
  // maker. Never null when the maker gives none null.
  std::shared_ptr<Provider> For(const ProviderConfig& account) EXCLUDES(mu_);

  // How many clients are kept now.
  size_t size() const EXCLUDES(mu_);

 private:
  using Account = std::array<unsigned char, 32>;
  struct Kept {
    Account account;
    std::shared_ptr<Provider> client;
  };

  // The keyed hash of `account`'s credentials and endpoint; nullopt when
  // the digest fails or the kernel gave no random key.
  std::optional<Account> accountOf(const ProviderConfig& account) const;

  const Maker make_;
  std::array<unsigned char, 32> key_{};
  bool keyed_ = false;  // key_ holds random bytes
  mutable Mutex mu_;
  // The one given last first, then in the order given.
  std::vector<Kept> kept_ GUARDED_BY(mu_);
};

}  // namespace vexal

#endif  // VEXAL_KEPT_CLIENTS_H_
