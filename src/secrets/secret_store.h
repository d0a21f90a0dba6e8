#pragma once
// Credential-store entries of this program: service `com.tuvo.pelko`,
// account = the key name, label "{key}.com.tuvo.pelko". Holds the page's
// generic secrets and the core's internal entries (`vault.biometric.passcode`,
// `vault.sync.root`, `vault.sharing.identity`), which the generic commands
// cannot reach. Limits kept as rules: a key name of at most 513 UTF-8 bytes,
// a secret of at most 2,560 bytes in UTF-16. Every operation waits on the
// session bus: never on the GTK thread. Stateless; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelko_lib::secrets {

inline constexpr const char* kServiceName = "com.tuvo.pelko";
inline constexpr std::size_t kMaxKeyNameBytes = 513;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;
inline constexpr const char* kNoEntryText = "No matching entry found in secure storage";
inline constexpr const char* kNotUtf8Text = "Data is not UTF-8 encoded";

// An entry by key name; made only for a key name within the limit.
class SecretStoreEntry {
 public:
  static Result<SecretStoreEntry> open(std::string_view key_name);

  // The stored text, or nothing when there is no entry.
  Result<std::optional<std::string>> read() const;
  Result<void> write(std::string_view secret) const;
  // True when an entry was removed, false when there was none.
  Result<bool> remove() const;

  const std::string& key_name() const { return key_name_; }

 private:
  explicit SecretStoreEntry(std::string key_name) : key_name_(std::move(key_name)) {}
  std::string key_name_;
};

// Fails with "'{}' is a reserved internal secret id and cannot be accessed
// via the generic secret API" for an id that starts with "vault." in any
// ASCII letter case.
Result<void> check_reserved_secret_id(std::string_view id);

// Lower-case hex of bytes, and its reader (either case), for key material
// kept in the store.
Result<std::string> hex_decode(std::string_view text);

}  // namespace pelko_lib::secrets
