// The five sync commands: the passphrase's root and what is made from it,
// and documents sealed per document type under a key that never leaves the
// core. They run on the serial lane: enabling derives the root (Argon2id,
// about 19 MiB) and the others may read the credential store.
#include "config/documents.h"
#include "lib/bridge.h"
#include "sync/sync_state.h"
#include "util/encoding.h"
#include "util/utf8.h"
#include "vault/stored_key.h"

namespace pelko_lib::sync {
namespace {

using lib::BodyRegistration;
using lib::Call;

// Base64 text of a sealed document, checked before it is decoded.
constexpr std::size_t kMaxCiphertextBase64Bytes = 2'097'152;
// The largest document whose ciphertext stays within that limit: encrypting
// a larger one would upload what no device can decrypt.
constexpr std::size_t kMaxPlaintextBytes = kMaxCiphertextBase64Bytes / 4 * 3 - vault::kBlobOverheadBytes;
constexpr const char* kNotEnabledText = "sync not enabled";

std::string sync_aad(std::string_view doc_type) { return "pelko-sync-v1|" + std::string(doc_type); }

// Runs `fn` on the held material, loading it first; "sync not enabled"
// without a stored root.
template <class Fn>
Result<Json> with_material(const Call& c, Fn&& fn) {
  auto& state = c.app.state<SyncState>();
  auto loaded = load_sync_material(state);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail(kNotEnabledText);
  return state.with([&](std::optional<SyncMaterial>& material) -> Result<Json> {
    if (!material) return fail(kNotEnabledText);
    return fn(*material);
  });
}

const BodyRegistration enable{"sync_enable", [](const Call& c) -> Result<Json> {
  const std::string& passphrase = c.args.text("passphrase");
  if (config::trim_white_space(passphrase).empty()) return fail("sync passphrase required");
  auto root = derive_sync_root(passphrase);
  if (!root) return fail(root.error());
  SyncMaterial material = derive_sync_keys(*root);
  if (auto w = vault::write_stored_key(kSyncRootKey, material.root); !w) return fail(w.error());
  Json result = {{"syncId", material.sync_id}, {"authToken", material.auth_token}};
  c.app.state<SyncState>().with([&](std::optional<SyncMaterial>& held) { held = std::move(material); });
  return result;
}};

const BodyRegistration disable{"sync_disable", [](const Call& c) -> Result<Json> {
  if (auto d = vault::delete_stored_key(kSyncRootKey); !d) return fail(d.error());
  c.app.state<SyncState>().with([](std::optional<SyncMaterial>& held) { held.reset(); });
  return Json();
}};

const BodyRegistration status{"sync_status", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<SyncState>();
  auto loaded = load_sync_material(state);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return Json{{"enabled", false}};
  return state.with([](std::optional<SyncMaterial>& material) -> Result<Json> {
    if (!material) return fail("sync material missing");
    return Json{{"enabled", true}, {"syncId", material->sync_id}, {"authToken", material->auth_token}};
  });
}};

const BodyRegistration encrypt{"sync_encrypt", [](const Call& c) -> Result<Json> {
  return with_material(c, [&](const SyncMaterial& material) -> Result<Json> {
    const std::string& plaintext = c.args.text("plaintextJson");
    if (plaintext.size() > kMaxPlaintextBytes)
      return fail("sync document too large: at most " + std::to_string(kMaxPlaintextBytes) + " bytes");
    const vault::SecretKey key = material.encryption_key;
    auto blob = vault::seal_blob(key, plaintext, sync_aad(c.args.text("docType")));
    if (!blob) return fail("sync encrypt failed");
    return Json(base64_encode(*blob));
  });
}};

const BodyRegistration decrypt{"sync_decrypt", [](const Call& c) -> Result<Json> {
  return with_material(c, [&](const SyncMaterial& material) -> Result<Json> {
    std::string_view text = config::trim_white_space(c.args.text("ciphertextB64"));
    if (text.size() > kMaxCiphertextBase64Bytes) return fail("sync ciphertext too large");
    auto blob = base64_decode_checked(text);
    if (!blob) return fail(blob.error());
    if (blob->size() < vault::kNonceBytes) return fail("sync ciphertext too short");
    const vault::SecretKey key = material.encryption_key;
    auto plain = vault::open_blob(key, {reinterpret_cast<const char*>(blob->data()), blob->size()},
                                  sync_aad(c.args.text("docType")));
    if (!plain) return fail("sync decrypt failed");
    if (!valid_utf8(plain->view())) return fail("decrypted data is not valid UTF-8");
    return Json(std::string(plain->view()));
  });
}};

}  // namespace
}  // namespace pelko_lib::sync
