#pragma once
// The vault key while unlocked, the change generation and a pending
// biometric prompt. Starts locked. Every vault command holds the lock for
// its whole run (derivations, credential-store calls and file writes
// included), so the files, the stored biometric passcode and the key change
// as one step for every other vault command. Commands reach it only through
// `with`, which never calls out on its own.
#include <cstdint>
#include <mutex>
#include <optional>

#include "vault/vault_crypto.h"

namespace pelko_lib::vault {

struct VaultRecord {
  std::optional<std::uint64_t> pending_token;  // generation at which a biometric prompt started
  std::uint64_t generation = 0;                // moved by every vault change, never backwards
  std::optional<SecretKey> key;                // present exactly while unlocked; wiped when dropped
};

class VaultState {
 public:
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(record_);
  }

 private:
  std::mutex mutex_;
  VaultRecord record_;
};

}  // namespace pelko_lib::vault
