// The five sharing commands over this device's one sharing identity, an
// X25519 secret kept only in the credential store (`vault.sharing.identity`)
// and read again by every command. They run on the serial lane: each may
// wait on the session bus.
#include <sodium.h>

#include "config/documents.h"
#include "lib/bridge.h"
#include "sealed_sharing/sealed_share.h"
#include "util/encoding.h"
#include "util/utf8.h"
#include "vault/stored_key.h"

namespace pelko_lib::sealed_sharing {
namespace {

using lib::BodyRegistration;
using lib::Call;
using vault::SecretKey;

constexpr const char* kIdentityKey = "vault.sharing.identity";
// Base64 text of a share, checked before it is decoded.
constexpr std::size_t kMaxShareBase64Bytes = 262'144;
// The largest plaintext whose share stays within that limit (196,504 bytes):
// sealing a larger one would hand over what no device can open.
constexpr std::size_t kMaxPlaintextBytes = kMaxShareBase64Bytes / 4 * 3 - kShareOverheadBytes;

Result<std::optional<SecretKey>> load_sharing_identity() {
  return vault::read_stored_key(kIdentityKey, "stored sharing identity has wrong length");
}

Result<SecretKey> new_sharing_identity() {
  SecretKey secret;
  vault::fill_random(secret.bytes());
  if (auto w = vault::write_stored_key(kIdentityKey, secret); !w) return fail(w.error());
  return secret;
}

// The stored identity, made and stored first when the device has none.
Result<SecretKey> sharing_identity() {
  auto stored = load_sharing_identity();
  if (!stored) return fail(stored.error());
  if (*stored) return std::move(**stored);
  return new_sharing_identity();
}

Json sharing_identity_record(const SecretKey& secret) {
  const PublicKey key = public_key_of(secret);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  const std::string member_id = hex_encode(digest);
  std::string fingerprint;
  for (std::size_t group = 0; group < 5; ++group) {
    if (group) fingerprint += ' ';
    fingerprint += member_id.substr(group * 4, 4);
  }
  return Json{{"memberId", member_id}, {"publicKey", base64_encode(key)}, {"fingerprint", fingerprint}};
}

const BodyRegistration has{"sharing_has_identity", [](const Call&) -> Result<Json> {
  auto stored = load_sharing_identity();
  if (!stored) return fail(stored.error());
  return Json(stored->has_value());
}};

const BodyRegistration identity_public{"sharing_identity_public", [](const Call&) -> Result<Json> {
  auto secret = sharing_identity();
  if (!secret) return fail(secret.error());
  return sharing_identity_record(*secret);
}};

const BodyRegistration rotate{"sharing_rotate_identity", [](const Call&) -> Result<Json> {
  auto secret = new_sharing_identity();
  if (!secret) return fail(secret.error());
  return sharing_identity_record(*secret);
}};

const BodyRegistration seal{"sharing_seal", [](const Call& c) -> Result<Json> {
  auto secret = sharing_identity();
  if (!secret) return fail(secret.error());
  auto recipient = base64_decode_checked(config::trim_white_space(c.args.text("recipientPublicKey")));
  if (!recipient) return fail(recipient.error());
  if (recipient->size() != kPublicKeyBytes) return fail("public key must be 32 bytes");
  const std::string& plaintext = c.args.text("plaintextJson");
  if (plaintext.size() > kMaxPlaintextBytes)
    return fail("plaintext too large to share: at most " + std::to_string(kMaxPlaintextBytes) + " bytes");
  PublicKey recipient_key;
  std::copy(recipient->begin(), recipient->end(), recipient_key.begin());
  auto share = seal_share(*secret, recipient_key, plaintext, c.args.text("context"));
  if (!share) return fail(share.error());
  return Json(base64_encode(*share));
}};

const BodyRegistration open{"sharing_open", [](const Call& c) -> Result<Json> {
  auto stored = load_sharing_identity();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("no sharing identity on this device");
  std::string_view text = config::trim_white_space(c.args.text("sealedB64"));
  if (text.size() > kMaxShareBase64Bytes) return fail("sealed blob too large");
  auto share = base64_decode_checked(text);
  if (!share) return fail(share.error());
  auto opened = open_share(**stored, {reinterpret_cast<const char*>(share->data()), share->size()},
                           c.args.text("context"));
  if (!opened) return fail(opened.error());
  if (!valid_utf8(opened->plaintext.view())) return fail("opened data is not valid UTF-8");
  return Json{{"plaintext", std::string(opened->plaintext.view())}, {"senderPublicKey", base64_encode(opened->sender)}};
}};

}  // namespace
}  // namespace pelko_lib::sealed_sharing
