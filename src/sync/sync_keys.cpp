#include <sodium.h>

#include <string_view>

#include "sync/sync_state.h"
#include "util/encoding.h"
#include "vault/stored_key.h"

namespace pelko_lib::sync {
namespace {

// Part of the stored format: every device derives the same root from the
// same passphrase only with this exact text. Never change it.
constexpr std::string_view kApplicationSalt = "pelko.sync.v1.app-salt";
static_assert(kApplicationSalt.size() == 22);

// SHA-256 of the key's bytes followed by the label's, nothing between.
vault::SecretKey sha256_key_label(const vault::SecretKey& key, std::string_view label) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, key.bytes().data(), key.bytes().size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  vault::SecretKey out;
  crypto_hash_sha256_final(&state, out.bytes().data());
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

SyncMaterial derive_sync_keys(const vault::SecretKey& root) {
  return SyncMaterial{hex_encode(sha256_key_label(root, "pelko-sync-id").bytes()),
                      hex_encode(sha256_key_label(root, "pelko-sync-auth").bytes()), root,
                      sha256_key_label(root, "pelko-sync-enc")};
}

Result<vault::SecretKey> derive_sync_root(std::string_view passphrase) {
  return vault::derive_vault_key(
      passphrase, {reinterpret_cast<const std::uint8_t*>(kApplicationSalt.data()), kApplicationSalt.size()});
}

Result<bool> load_sync_material(SyncState& state) {
  return state.with([](std::optional<SyncMaterial>& material) -> Result<bool> {
    if (material) return true;
    auto root = vault::read_stored_key(kSyncRootKey, "stored sync root has wrong length");
    if (!root) return fail(root.error());
    if (!*root) return false;
    material = derive_sync_keys(**root);
    return true;
  });
}

}  // namespace pelko_lib::sync
