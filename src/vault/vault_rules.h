#pragma once
// The vault's passcode and secret-name rules and its fixed texts. Pure.
#include <string>
#include <string_view>

namespace pelko_lib::vault {

inline constexpr std::size_t kMinPasscodeChars = 8;
inline constexpr std::size_t kMaxSecretNameBytes = 128;

inline constexpr const char* kVaultAlreadyEnabledText = "vault already enabled";
inline constexpr const char* kWrongPasscodeText = "wrong passcode";
inline constexpr const char* kVaultLockedText = "vault locked";
inline constexpr const char* kVaultIsLockedText = "vault is locked";
inline constexpr const char* kVaultLockedInjectText = "vault is locked \u2014 unlock it to inject secrets";
inline constexpr const char* kBadSecretNameText =
    "secret name must be letters, digits and underscores, not starting with a digit";

// At least kMinPasscodeChars code points (not bytes); nothing trimmed.
inline bool passcode_long_enough(std::string_view passcode) {
  std::size_t chars = 0;
  for (unsigned char c : passcode) chars += (c & 0xC0) != 0x80;
  return chars >= kMinPasscodeChars;
}

inline std::string passcode_too_short_text(bool new_passcode) {
  return std::string(new_passcode ? "new passcode" : "passcode") + " must be at least " +
         std::to_string(kMinPasscodeChars) + " characters";
}

// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits or "_".
inline bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSecretNameBytes) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace pelko_lib::vault
