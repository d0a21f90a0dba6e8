/*
 * Splits a biometric enrolment into an unlock key in the credential store and the vault key sealed
 * under it in a file, and treats the two as a pair. Storing makes both halves, unwrapping turns
 * them back into the vault key, and re-wrapping reuses the stored unlock key, so that only the
 * file has to change with the vault key. Functions that read the pair look at the store entry
 * first: without it the file counts for nothing.
 */
#include "vault/biometric_passcode.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/os_error.h"
#include "vault/stored_key.h"
#include "vault/vault_files.h"

namespace pelko_lib::vault {
namespace {

// Binds the sealed key to its use: it opens nowhere else.
constexpr std::string_view kWrapAssociatedData = "pelko-biometric-unlock-v1";
constexpr const char* kWrongLengthText = "stored unlock key has wrong length";

std::string_view key_view(const SecretKey& key) {
  return {reinterpret_cast<const char*>(key.bytes().data()), kKeyBytes};
}

// `lstat` does not follow links, so even a dangling one counts as present. Only ENOENT means
// absent; another error is passed on rather than taken for "not enrolled".
Result<bool> key_file_exists() {
  auto path = vault_file_path(kBiometricKeyFile);
  if (!path) return fail(path.error());
  struct stat st{};
  if (::lstat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(os_error_text(errno));
}

Result<std::string> wrap(const SecretKey& unlock_key, const SecretKey& vault_key) {
  auto blob = seal_blob(unlock_key, key_view(vault_key), kWrapAssociatedData);
  if (!blob) return fail(kEncryptFailedText);
  return std::move(*blob);
}

}  // namespace

Result<bool> biometric_enrolled() {
  auto stored = read_stored_text(kBiometricPasscodeKey);
  if (!stored) return fail(stored.error());
  if (!*stored) return false;
  return key_file_exists();
}

Result<void> store_biometric_enrolment(const SecretKey& vault_key) {
  SecretKey unlock_key;
  fill_random(unlock_key.bytes());
  auto bytes = wrap(unlock_key, vault_key);
  if (!bytes) return fail(bytes.error());
  auto path = vault_file_path(kBiometricKeyFile);
  if (!path) return fail(path.error());
  // The sealed key waits under its temporary name until the store has the
  // unlock key that opens it: a refused store leaves the old pair whole.
  auto staged = stage_file(*path, *bytes);
  if (!staged) return fail(staged.error());
  if (auto w = write_stored_key(kBiometricPasscodeKey, unlock_key); !w) return fail(w.error());
  // By now the new unlock key has replaced the old one, so a key file left from before can no
  // longer be opened with it. Dropping the entry as well makes the vault read as not enrolled
  // instead of stale.
  if (auto done = staged->commit(); !done) {
    (void)delete_stored_key(kBiometricPasscodeKey);
    return fail(done.error());
  }
  return {};
}

Result<BiometricUnwrap> unwrap_biometric_vault_key() {
  using Status = BiometricUnwrap::Status;
  auto stored = read_stored_text(kBiometricPasscodeKey);
  if (!stored) return fail(stored.error());
  if (!*stored) return BiometricUnwrap{Status::NotEnrolled, {}};
  // A text that is not a key of the right length opens nothing: stale,
  // like a key that does not open the sealed vault key.
  auto unlock_key = decode_stored_key((*stored)->view(), kWrongLengthText);
  if (!unlock_key) return BiometricUnwrap{Status::Stale, {}};
  auto bytes = read_vault_file(kBiometricKeyFile);
  if (!bytes) {
    // An unlock key without its file is half an enrolment, answered as biometric_enrolled would
    // answer it.
    if (bytes.error().missing()) return BiometricUnwrap{Status::NotEnrolled, {}};
    return fail(bytes.error().text);
  }
  auto plain = open_blob(*unlock_key, *bytes, kWrapAssociatedData);
  // The length must be checked before the copy below, which takes kKeyBytes whatever the plaintext
  // holds.
  if (!plain || plain->view().size() != kKeyBytes) return BiometricUnwrap{Status::Stale, {}};
  SecretKey vault_key;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(plain->view().data()), kKeyBytes, vault_key.bytes().begin());
  return BiometricUnwrap{Status::Unwrapped, std::move(vault_key)};
}

// A stored text that does not decode is a failure here, where unwrapping calls it stale.
Result<std::optional<std::string>> rewrapped_biometric_key_file(const SecretKey& vault_key) {
  auto stored = read_stored_key(kBiometricPasscodeKey, kWrongLengthText);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<std::string>();
  auto bytes = wrap(**stored, vault_key);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// The unlock key goes first: if removing the file then fails, what stays is sealed under a key no
// longer stored.
Result<void> delete_biometric_enrolment() {
  if (auto d = delete_stored_key(kBiometricPasscodeKey); !d) return fail(d.error());
  auto path = vault_file_path(kBiometricKeyFile);
  if (!path) return fail(path.error());
  return remove_vault_file(*path);
}

}  // namespace pelko_lib::vault
