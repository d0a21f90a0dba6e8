/*
 * Moves fixed-length keys in and out of the credential store as hex text. Reading has two steps,
 * fetching the text and decoding it, which a caller can run apart to tell an entry that could not
 * be read from one whose text is damaged; read_stored_key joins them where that does not matter.
 */
#include "vault/stored_key.h"

#include <algorithm>

#include "config/documents.h"
#include "secrets/secret_store.h"
#include "util/encoding.h"

namespace pelko_lib::vault {

Result<std::optional<SecretBytes>> read_stored_text(std::string_view key_name) {
  auto entry = secrets::SecretStoreEntry::open(key_name);
  if (!entry) return fail(entry.error());
  auto stored = entry->read();
  if (!stored) return fail(stored.error());
  // An absent entry is a success holding nothing, so callers test the result first and the
  // optional second.
  if (!*stored) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes(std::move(**stored)));
}

Result<SecretKey> decode_stored_key(std::string_view text, std::string_view wrong_length_text) {
  auto decoded = secrets::hex_decode(config::trim_white_space(text));
  if (!decoded) return fail(decoded.error());
  SecretBytes bytes(std::move(*decoded));
  // Checked before the copy, which takes kKeyBytes whatever was decoded: 62 digits give 31 bytes
  // and stop here.
  if (bytes.view().size() != kKeyBytes) return fail(std::string(wrong_length_text));
  SecretKey key;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.view().data()), kKeyBytes, key.bytes().begin());
  return key;
}

Result<std::optional<SecretKey>> read_stored_key(std::string_view key_name, std::string_view wrong_length_text) {
  auto text = read_stored_text(key_name);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<SecretKey>();
  auto key = decode_stored_key((*text)->view(), wrong_length_text);
  if (!key) return fail(key.error());
  return std::optional<SecretKey>(std::move(*key));
}

Result<void> write_stored_key(std::string_view key_name, const SecretKey& key) {
  auto entry = secrets::SecretStoreEntry::open(key_name);
  if (!entry) return fail(entry.error());
  // The hex text reveals the key as fully as its bytes do, so it is held in SecretBytes too.
  SecretBytes text(hex_encode(key.bytes()));
  return entry->write(text.view());
}

Result<void> delete_stored_key(std::string_view key_name) {
  auto entry = secrets::SecretStoreEntry::open(key_name);
  if (!entry) return fail(entry.error());
  if (auto removed = entry->remove(); !removed) return fail(removed.error());
  return {};
}

}  // namespace pelko_lib::vault
