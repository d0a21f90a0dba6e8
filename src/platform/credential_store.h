#pragma once
// The user's credential store: the Secret Service over the session bus,
// through libsecret. One item per (service, account) pair, found by exactly
// those two attributes, so `secret-tool lookup service S account A` sees
// ours and we see one it stored. Each call talks to the service afresh and
// may wait on the bus (or on a prompt of the service): never call it on the
// GTK thread. Any thread; nothing is cached.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib::platform {

struct CredentialFailure {
  // No bus, no service, or a locked collection that stayed locked.
  bool no_access = false;
  std::string message;  // the library's own message
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

// The stored bytes as they are (the caller checks their encoding), or
// nothing when no item matches.
CredentialResult<std::optional<std::string>> credential_read(std::string_view service, std::string_view account);
// Stores or replaces the item's secret (content type text/plain).
CredentialResult<void> credential_write(std::string_view service, std::string_view account, std::string_view label,
                                        std::string_view secret);
// True when an item was removed, false when none matched.
CredentialResult<bool> credential_delete(std::string_view service, std::string_view account);

}  // namespace pelko_lib::platform
