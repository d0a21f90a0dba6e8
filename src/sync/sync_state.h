#pragma once
// The sync key material (`SyncState`, a managed state): the root derived
// from the sync passphrase and the values made from it, loaded from the
// credential store (`vault.sync.root`) on first use and kept for the life of
// the process. Holding `SyncState`'s lock while reading the store is the
// only waiting done under it. Key bytes are wiped when dropped.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "vault/vault_crypto.h"

namespace pelko_lib::sync {

inline constexpr const char* kSyncRootKey = "vault.sync.root";

// What the sync service may see (`sync_id`, `auth_token`: 64 lower-case hex
// digits) and what it never does (the root and the document key).
struct SyncMaterial {
  std::string sync_id;
  std::string auth_token;
  vault::SecretKey root;
  vault::SecretKey encryption_key;
};

// Every value from the root: SHA-256 of the root followed by a label.
SyncMaterial derive_sync_keys(const vault::SecretKey& root);

// The root from a passphrase (its bytes as given), with the salt that every
// installation shares so that each device finds the same account.
Result<vault::SecretKey> derive_sync_root(std::string_view passphrase);

class SyncState {
 public:
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(material_);
  }

 private:
  std::mutex mutex_;
  std::optional<SyncMaterial> material_;
};

// Fills the state from the stored root when it is empty: true when material
// is held, false when no root is stored.
Result<bool> load_sync_material(SyncState& state);

}  // namespace pelko_lib::sync
