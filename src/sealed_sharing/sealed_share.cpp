/*
 * Encrypts a text to a recipient's public key and opens such a share with the recipient's secret.
 * Both directions compute two X25519 agreements, one with a key pair made for this share and one
 * with the sender's lasting pair, and hash them with the three public keys into the blob's key.
 * Sealing and opening must hash the same values in the same order, or the blob does not open.
 */
#include "sealed_sharing/sealed_share.h"

#include <sodium.h>

#include <algorithm>

namespace pelko_lib::sealed_sharing {
namespace {

constexpr std::string_view kShareKeyLabel = "pelko-sealed-share-key-v1";

// The context is not stored in the share, so the opener must pass the same one: a share sealed for
// "a" does not open for "b".
std::string seal_aad(std::string_view context) { return "pelko-seal-v1|" + std::string(context); }

// `first` is the agreement with the ephemeral key, `second` the one with the sender's key. Every
// hashed part has a fixed length, so no separators are needed; another order would make existing
// shares unreadable.
vault::SecretKey derive_share_key(const PublicKey& ephemeral, const PublicKey& recipient, const PublicKey& sender,
                                  const vault::SecretKey& first, const vault::SecretKey& second) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kShareKeyLabel.data()),
                            kShareKeyLabel.size());
  for (const PublicKey* key : {&ephemeral, &recipient, &sender}) crypto_hash_sha256_update(&state, key->data(), 32);
  crypto_hash_sha256_update(&state, first.bytes().data(), vault::kKeyBytes);
  crypto_hash_sha256_update(&state, second.bytes().data(), vault::kKeyBytes);
  vault::SecretKey key;
  crypto_hash_sha256_final(&state, key.bytes().data());
  // The hash state has absorbed both agreements, so it is wiped too.
  sodium_memzero(&state, sizeof state);
  return key;
}

// No bounds check here: the caller must ensure 32 bytes from `offset` on.
PublicKey key_at(std::string_view bytes, std::size_t offset) {
  PublicKey key;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, kPublicKeyBytes, key.begin());
  return key;
}

}  // namespace

PublicKey public_key_of(const vault::SecretKey& secret) {
  PublicKey key;
  crypto_scalarmult_base(key.data(), secret.bytes().data());
  return key;
}

Result<vault::SecretKey> x25519_agree(const vault::SecretKey& secret, const PublicKey& peer) {
  vault::SecretKey shared;
  // libsodium refuses an all-zero result itself; the constant-time check
  // says so here as well, whatever the library version does.
  const int rc = crypto_scalarmult(shared.bytes().data(), secret.bytes().data(), peer.data());
  if (rc != 0 || sodium_is_zero(shared.bytes().data(), vault::kKeyBytes)) return fail(kNonContributoryText);
  return shared;
}

Result<std::string> seal_share(const vault::SecretKey& sender_secret, const PublicKey& recipient,
                               std::string_view plaintext, std::string_view context) {
  const PublicKey sender = public_key_of(sender_secret);
  vault::SecretKey ephemeral_secret;
  vault::fill_random(ephemeral_secret.bytes());
  const PublicKey ephemeral = public_key_of(ephemeral_secret);
  auto first = x25519_agree(ephemeral_secret, recipient);
  if (!first) return fail(first.error());
  // Takes the sender's or the recipient's secret to compute, which ties the share to the sender
  // key it names.
  auto second = x25519_agree(sender_secret, recipient);
  if (!second) return fail(second.error());
  const vault::SecretKey share_key = derive_share_key(ephemeral, recipient, sender, *first, *second);
  auto blob = vault::seal_blob(share_key, plaintext, seal_aad(context));
  if (!blob) return fail("seal encrypt failed");
  std::string share(reinterpret_cast<const char*>(ephemeral.data()), kPublicKeyBytes);
  share.append(reinterpret_cast<const char*>(sender.data()), kPublicKeyBytes);
  share += *blob;
  return share;
}

Result<OpenedShare> open_share(const vault::SecretKey& recipient_secret, std::string_view share,
                               std::string_view context) {
  // 104 bytes is the share of an empty text. The check must come before key_at, which reads bytes
  // 0 to 63.
  if (share.size() < kShareOverheadBytes) return fail("sealed blob too short");
  const PublicKey ephemeral = key_at(share, 0);
  const PublicKey sender = key_at(share, kPublicKeyBytes);
  const PublicKey recipient = public_key_of(recipient_secret);
  // Mirrors sealing: recipient secret with ephemeral public key gives the same value as ephemeral
  // secret with recipient public key.
  auto first = x25519_agree(recipient_secret, ephemeral);
  if (!first) return fail(first.error());
  auto second = x25519_agree(recipient_secret, sender);
  if (!second) return fail(second.error());
  const vault::SecretKey share_key = derive_share_key(ephemeral, recipient, sender, *first, *second);
  auto plain = vault::open_blob(share_key, share.substr(2 * kPublicKeyBytes), seal_aad(context));
  if (!plain) return fail("seal open failed");
  return OpenedShare{std::move(*plain), sender};
}

}  // namespace pelko_lib::sealed_sharing
