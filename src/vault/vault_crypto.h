#pragma once
// The two building blocks of every encrypted file of ours: a 32-byte key
// from a text secret (Argon2id, one fixed parameter set that is part of the
// stored format) and the sealed blob, 24 random nonce bytes, then the
// XChaCha20-Poly1305 ciphertext and its 16-byte tag; the associated data is
// supplied by both sides and never stored. Stateless; any thread. A
// derivation takes about 19 MiB and tens of milliseconds: never call it on
// the GTK thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <expected>
#include <variant>

#include "util/result.h"

namespace pelko_lib::vault {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kBlobOverheadBytes = kNonceBytes + kTagBytes;

// Argon2id version 0x13, 19,456 KiB, 2 passes, 1 lane, 32-byte output, no
// secret and no associated data. Changing any of them makes every existing
// vault unreadable.
inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;

inline constexpr const char* kEncryptFailedText = "encrypt failed";
inline constexpr const char* kVaultDataTooShortText = "vault data too short";
inline constexpr const char* kDecryptFailedText = "decrypt failed";

// 32 bytes of key material, overwritten with zeros when dropped (moves wipe
// their source too). Not thread-safe; owned by one holder at a time.
class SecretKey {
 public:
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;

  std::span<std::uint8_t, kKeyBytes> bytes() { return bytes_; }
  std::span<const std::uint8_t, kKeyBytes> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_;
};

// A byte buffer that is overwritten with zeros when dropped: plaintexts of
// the vault files on their way to and from the cipher.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  std::string_view view() const { return bytes_; }
  std::string& text() { return bytes_; }

 private:
  std::string bytes_;
};

// The secret's UTF-8 bytes as given (no trimming, no normalisation) and the
// salt. A 16-byte salt (the vault's) goes to libsodium, any other length to
// libargon2, which takes salts of any length from 8 bytes; the failure is
// the implementation's own message.
Result<SecretKey> derive_vault_key(std::string_view secret, std::span<const std::uint8_t> salt);

// `bytes` from the secure random source (salts, nonces).
void fill_random(std::span<std::uint8_t> bytes);

enum class OpenFailure { TooShort, Authentication };

// nonce ‖ ciphertext ‖ tag; fails only when the cipher refuses the length.
std::expected<std::string, std::monostate> seal_blob(const SecretKey& key, std::string_view plaintext,
                                                     std::string_view associated_data);
// The plaintext, or why not: under 24 bytes, or a tag that does not verify
// (including a blob of 24 to 39 bytes, which has no room for one).
std::expected<SecretBytes, OpenFailure> open_blob(const SecretKey& key, std::string_view blob,
                                                  std::string_view associated_data);

// The vault's use: empty associated data, "encrypt failed", "vault data too
// short", "decrypt failed".
Result<std::string> seal_vault_blob(const SecretKey& key, std::string_view plaintext);
Result<SecretBytes> open_vault_blob(const SecretKey& key, std::string_view blob);

}  // namespace pelko_lib::vault
