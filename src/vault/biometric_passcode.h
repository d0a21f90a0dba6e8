#pragma once
// The vault passcode kept in the credential store (`vault.biometric.passcode`)
// for biometric unlock: read, stored and deleted in step with the passcode.
// Each call waits on the session bus; callers hold the vault lock.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelko_lib::vault {

inline constexpr const char* kBiometricPasscodeKey = "vault.biometric.passcode";

// The stored passcode, or nothing when none is stored.
Result<std::optional<std::string>> read_biometric_passcode();
Result<void> store_biometric_passcode(std::string_view passcode);
// No stored passcode counts as deleted.
Result<void> delete_biometric_passcode();

}  // namespace pelko_lib::vault
