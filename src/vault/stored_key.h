#pragma once
// 32-byte keys kept in the credential store as 64 lower-case hex digits
// (the sync root, the sharing identity, the biometric unlock key). Each call
// builds the entry afresh and waits on the session bus; every copy of the
// key's text is wiped. Stateless; any thread but the GTK one.
#include <optional>
#include <string_view>

#include "util/result.h"
#include "vault/vault_crypto.h"

namespace pelko_lib::vault {

// The entry's text, nothing when there is no entry.
Result<std::optional<SecretBytes>> read_stored_text(std::string_view key_name);
// The text trimmed of white space, then hex: not hex gives the decoder's
// text, another length than 32 bytes `wrong_length_text`.
Result<SecretKey> decode_stored_key(std::string_view text, std::string_view wrong_length_text);
// Both: nothing when there is no entry.
Result<std::optional<SecretKey>> read_stored_key(std::string_view key_name, std::string_view wrong_length_text);
// Creates or replaces the entry.
Result<void> write_stored_key(std::string_view key_name, const SecretKey& key);
// No entry counts as deleted.
Result<void> delete_stored_key(std::string_view key_name);

}  // namespace pelko_lib::vault
