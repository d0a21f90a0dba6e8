/*
 * Reads, writes and removes text entries in the platform credential store, turning its failures
 * into the messages callers see. Length limits are checked before the store is reached, and text
 * that is read back must be valid UTF-8. Two helpers stand apart from the entries: the check that
 * keeps reserved ids from the generic commands, and a hex reader.
 */
#include "secrets/secret_store.h"

#include <sodium.h>

#include "platform/credential_store.h"
#include "util/utf8.h"

namespace pelko_lib::secrets {
namespace {

std::string length_text(std::string_view attribute, std::size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

std::string failure_text(const platform::CredentialFailure& f) {
  return (f.no_access ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") + f.message;
}

// Bytes of the text in UTF-16: two per code point, four above U+FFFF (the
// text is valid UTF-8, so a lead byte of 0xF0 or more starts one of those).
std::size_t utf16_bytes(std::string_view text) {
  // Counts lead bytes only: "é" (two bytes in UTF-8) adds 2, an emoji led by 0xF0 adds 4. The
  // limit of 2,560 therefore holds 1,280 characters up to U+FFFF.
  std::size_t bytes = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    bytes += c >= 0xF0 ? 4 : 2;
  }
  return bytes;
}

}  // namespace

Result<SecretStoreEntry> SecretStoreEntry::open(std::string_view key_name) {
  if (key_name.size() > kMaxKeyNameBytes) return fail(length_text("user", kMaxKeyNameBytes));
  return SecretStoreEntry(std::string(key_name));
}

// A missing entry is a success holding nothing; only a store failure or text that is not UTF-8 is
// an error.
Result<std::optional<std::string>> SecretStoreEntry::read() const {
  auto stored = platform::credential_read(kServiceName, key_name_);
  if (!stored) return fail(failure_text(stored.error()));
  if (*stored && !valid_utf8(**stored)) {
    // The rejected bytes may still be a secret, so they are wiped before the error returns.
    sodium_memzero((*stored)->data(), (*stored)->size());
    return fail(kNotUtf8Text);
  }
  return std::move(*stored);
}

Result<void> SecretStoreEntry::write(std::string_view secret) const {
  if (utf16_bytes(secret) > kMaxSecretUtf16Bytes)
    return fail(length_text("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  auto written = platform::credential_write(kServiceName, key_name_, key_name_ + "." + kServiceName, secret);
  if (!written) return fail(failure_text(written.error()));
  return {};
}

Result<bool> SecretStoreEntry::remove() const {
  auto removed = platform::credential_delete(kServiceName, key_name_);
  if (!removed) return fail(failure_text(removed.error()));
  return *removed;
}

// Compares the first six characters, lowering A to Z by hand so that the locale plays no part.
// "VAULT.x" is refused; "vault" without the dot is too short to match and passes.
Result<void> check_reserved_secret_id(std::string_view id) {
  constexpr std::string_view kReservedPrefix = "vault.";
  bool reserved = id.size() >= kReservedPrefix.size();
  for (std::size_t i = 0; reserved && i < kReservedPrefix.size(); ++i) {
    char c = id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    reserved = c == kReservedPrefix[i];
  }
  if (reserved)
    return fail("'" + std::string(id) + "' is a reserved internal secret id and cannot be accessed via the generic secret API");
  return {};
}

// Two digits make one byte, high digit first: "4f" gives 4 * 16 + 15 = 79. Empty text gives empty
// bytes.
Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are combined, so the -1 of a bad digit never enters the
    // sum; the error names its zero-based position.
    for (std::size_t j = i; j < i + 2; ++j)
      if (digit(text[j]) < 0) return fail("Invalid character '" + std::string(1, text[j]) + "' at position " + std::to_string(j));
    bytes.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return bytes;
}

}  // namespace pelko_lib::secrets
