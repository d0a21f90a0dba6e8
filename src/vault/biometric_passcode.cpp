#include "vault/biometric_passcode.h"

#include "secrets/secret_store.h"

namespace pelko_lib::vault {

Result<std::optional<std::string>> read_biometric_passcode() {
  auto entry = secrets::SecretStoreEntry::open(kBiometricPasscodeKey);
  if (!entry) return fail(entry.error());
  return entry->read();
}

Result<void> store_biometric_passcode(std::string_view passcode) {
  auto entry = secrets::SecretStoreEntry::open(kBiometricPasscodeKey);
  if (!entry) return fail(entry.error());
  return entry->write(passcode);
}

Result<void> delete_biometric_passcode() {
  auto entry = secrets::SecretStoreEntry::open(kBiometricPasscodeKey);
  if (!entry) return fail(entry.error());
  if (auto removed = entry->remove(); !removed) return fail(removed.error());
  return {};
}

}  // namespace pelko_lib::vault
