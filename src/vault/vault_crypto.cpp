/*
 * Derives a 32-byte key from a text secret and a salt, then uses such a key to seal and open
 * authenticated blobs, with key and plaintext held in types that zero their memory when dropped.
 * The general pair seal_blob and open_blob takes associated data and reports bare failure kinds;
 * the vault pair wraps them with empty associated data and turns failures into fixed texts.
 * Sealing and opening must agree on both key and associated data, since the tag covers the two. No
 * state is kept between calls.
 */
#include "vault/vault_crypto.h"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "util/encoding.h"
#include "util/os_error.h"

namespace pelko_lib::vault {

SecretKey::SecretKey() { bytes_.fill(0); }
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}
// The self-assignment check matters: without it, the wipe of the source would zero the key just
// assigned.
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

namespace {
void wipe(std::string& bytes) {
  // The whole capacity: a shrunk text may have left key material past size().
  if (bytes.capacity() > 0) sodium_memzero(bytes.data(), bytes.capacity());
  bytes.clear();
}
}  // namespace

SecretBytes::~SecretBytes() { wipe(bytes_); }
// The old contents are wiped before the move, which may free or hand over their buffer; on
// self-assignment that wipe would destroy the value itself.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void fill_random(std::span<std::uint8_t> bytes) { random_bytes(bytes); }

Result<SecretKey> derive_vault_key(std::string_view secret, std::span<const std::uint8_t> salt) {
  SecretKey key;
  if (salt.size() == crypto_pwhash_SALTBYTES) {
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass and
    // just negative results are failures.
    if (sodium_init() < 0) return fail("libsodium cannot start");
    // libsodium takes its memory limit in bytes, hence 19456 * 1024 = 19,922,944. It has no lane
    // parameter and always uses one, which matches kArgonLanes, so both branches compute the same
    // function.
    if (crypto_pwhash(key.bytes().data(), kKeyBytes, secret.data(), secret.size(), salt.data(), kArgonPasses,
                      std::size_t{kArgonMemoryKiB} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
      return fail(os_error_text(errno == 0 ? ENOMEM : errno));
    return key;
  }
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, secret.data(), secret.size(),
                                   salt.data(), salt.size(), key.bytes().data(), kKeyBytes);
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return key;
}

std::expected<std::string, std::monostate> seal_blob(const SecretKey& key, std::string_view plaintext,
                                                     std::string_view associated_data) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::unexpected(std::monostate{});
  std::string blob(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // The nonce goes straight into the first 24 bytes and must be there before the call below, which
  // reads it from `out` and writes ciphertext and tag behind it. A 5-byte plaintext gives 24 + 5 +
  // 16 = 45 bytes.
  fill_random({out, kNonceBytes});
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
          reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(), nullptr, out,
          key.bytes().data()) != 0)
    return std::unexpected(std::monostate{});
  return blob;
}

std::expected<SecretBytes, OpenFailure> open_blob(const SecretKey& key, std::string_view blob,
                                                  std::string_view associated_data) {
  if (blob.size() < kNonceBytes) return std::unexpected(OpenFailure::TooShort);
  if (blob.size() < kBlobOverheadBytes) return std::unexpected(OpenFailure::Authentication);
  // The two checks above keep this unsigned subtraction from wrapping. A 45-byte blob leaves 5
  // bytes of plaintext, a 40-byte one an empty text.
  SecretBytes plain(std::string(blob.size() - kBlobOverheadBytes, '\0'));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  unsigned long long read = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.text().data()), &read, nullptr, in + kNonceBytes,
          blob.size() - kNonceBytes, reinterpret_cast<const unsigned char*>(associated_data.data()),
          associated_data.size(), in, key.bytes().data()) != 0)
    return std::unexpected(OpenFailure::Authentication);
  return plain;
}

Result<std::string> seal_vault_blob(const SecretKey& key, std::string_view plaintext) {
  auto blob = seal_blob(key, plaintext, {});
  if (!blob) return fail(kEncryptFailedText);
  return std::move(*blob);
}

Result<SecretBytes> open_vault_blob(const SecretKey& key, std::string_view blob) {
  auto plain = open_blob(key, blob, {});
  // Any failure but TooShort becomes the same text, so a wrong key and altered data read alike.
  if (!plain) return fail(plain.error() == OpenFailure::TooShort ? kVaultDataTooShortText : kDecryptFailedText);
  return std::move(*plain);
}

}  // namespace pelko_lib::vault
