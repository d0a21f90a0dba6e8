#pragma once
// Sealed shares: a text sealed to one X25519 public key, readable only with
// its secret, naming the sealing device's public key. Layout: ephemeral
// public key (32) ‖ sender public key (32) ‖ sealed blob (24-byte nonce,
// ciphertext, 16-byte tag) under SHA-256("pelko-sealed-share-key-v1" ‖
// ephemeral ‖ recipient ‖ sender ‖ two agreements), associated data
// "pelko-seal-v1|" + context. Pure; any thread. Secrets are wiped.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "vault/vault_crypto.h"

namespace pelko_lib::sealed_sharing {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kShareOverheadBytes = 2 * kPublicKeyBytes + vault::kBlobOverheadBytes;  // 104
inline constexpr const char* kNonContributoryText = "non-contributory X25519 point rejected";

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// X25519 of the secret (clamped as RFC 7748 says) and the base point.
PublicKey public_key_of(const vault::SecretKey& secret);

// The agreement; an all-zero result (a low-order peer point) is refused.
Result<vault::SecretKey> x25519_agree(const vault::SecretKey& secret, const PublicKey& peer);

// The share's bytes, sealed by `sender_secret`'s holder to `recipient`.
Result<std::string> seal_share(const vault::SecretKey& sender_secret, const PublicKey& recipient,
                               std::string_view plaintext, std::string_view context);

struct OpenedShare {
  vault::SecretBytes plaintext;
  PublicKey sender;  // as found in the share; trusting it is the caller's call
};
// "sealed blob too short", the contributory text or "seal open failed".
Result<OpenedShare> open_share(const vault::SecretKey& recipient_secret, std::string_view share,
                               std::string_view context);

}  // namespace pelko_lib::sealed_sharing
