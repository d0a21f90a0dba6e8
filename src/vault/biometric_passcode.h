#pragma once
// The biometric enrolment of the vault. The passcode is never kept: the
// credential-store entry `vault.biometric.passcode` holds a random unlock
// key, and `vault.biometric.bin` beside the vault holds the vault key sealed
// under it, so neither alone opens the vault. An enrolment is current only
// while the key it unwraps opens vault.bin; a change of passcode re-seals
// the new vault key under the same unlock key. Each call waits on the
// session bus and the disk; callers hold the vault lock.
#include <optional>

#include "util/result.h"
#include "vault/vault_crypto.h"

namespace pelko_lib::vault {

inline constexpr const char* kBiometricPasscodeKey = "vault.biometric.passcode";
inline constexpr const char* kBiometricKeyFile = "vault.biometric.bin";
// Fills the biometric texts ("Windows Hello unlock is not set up").
inline constexpr const char* kVerifierName = "Windows Hello";

// Both halves present. A failure only when either cannot be read.
Result<bool> biometric_enrolled();

// A fresh unlock key stored and `vault_key` sealed under it, replacing any
// enrolment; a refused call leaves the previous one as it was.
Result<void> store_biometric_enrolment(const SecretKey& vault_key);

// What an enrolment gives at unlock: the vault key it unwraps, nothing
// enrolled, or stale (the unlock key is damaged or does not open the sealed
// vault key). Read failures are failures and never make it stale.
struct BiometricUnwrap {
  enum class Status { NotEnrolled, Stale, Unwrapped } status;
  std::optional<SecretKey> vault_key;
};
Result<BiometricUnwrap> unwrap_biometric_vault_key();

// The key file's new bytes: `vault_key` sealed under the stored unlock key;
// nothing when no unlock key is stored. Written by the caller.
Result<std::optional<std::string>> rewrapped_biometric_key_file(const SecretKey& vault_key);

// Removes both halves; either missing counts as removed.
Result<void> delete_biometric_enrolment();

}  // namespace pelko_lib::vault
