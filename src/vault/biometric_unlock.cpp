// `vault_biometric_unlock`: a verified person unlocks the vault with the
// key their enrolment unwraps. The vault lock is free while the prompt is
// open; the generation, taken again under the lock after the answer, tells
// whether any vault change happened meanwhile, and then nothing is unlocked.
#include "biometric/user_verification.h"
#include "lib/bridge.h"
#include "vault/biometric_passcode.h"
#include "vault/vault_change.h"
#include "vault/vault_files.h"
#include "vault/vault_state.h"

namespace pelko_lib::vault {
namespace {

using lib::Call;

constexpr const char* kPromptMessage = "Unlock your pelko vault";

// The pending token of one unlock: cleared when the unlock ends, and only
// while it is still this unlock's own.
class PendingUnlockGuard {
 public:
  PendingUnlockGuard(VaultState& vault, std::uint64_t token) : vault_(vault), token_(token) {}
  ~PendingUnlockGuard() {
    vault_.with([this](VaultRecord& r) {
      if (r.pending_token == token_) r.pending_token.reset();
    });
  }
  PendingUnlockGuard(const PendingUnlockGuard&) = delete;
  PendingUnlockGuard& operator=(const PendingUnlockGuard&) = delete;
  std::uint64_t token() const { return token_; }

 private:
  VaultState& vault_;
  std::uint64_t token_;
};

std::string stale_text() { return std::string("stored passcode is stale \u2014 re-enable ") + kVerifierName; }

// Under the vault lock, after the person was verified.
Result<Json> unlock_with_enrolment(VaultRecord& r, std::uint64_t token) {
  if (r.generation != token || r.pending_token != token)
    return fail("biometric unlock was superseded by a vault change");
  if (auto s = settle_vault_files(); !s) return fail(s.error());
  auto unwrapped = unwrap_biometric_vault_key();
  if (!unwrapped) return fail(unwrapped.error());
  switch (unwrapped->status) {
    case BiometricUnwrap::Status::NotEnrolled: return fail(std::string(kVerifierName) + " unlock is not set up");
    case BiometricUnwrap::Status::Stale:
      (void)delete_biometric_enrolment();
      return fail(stale_text());
    case BiometricUnwrap::Status::Unwrapped: break;
  }
  // Only a key that no longer opens vault.bin makes the enrolment stale; a
  // vault that cannot be read leaves it for the next try.
  auto opens = key_opens_vault(*unwrapped->vault_key);
  if (!opens) return fail(opens.error());
  if (!*opens) {
    (void)delete_biometric_enrolment();
    return fail(stale_text());
  }
  ++r.generation;
  r.key = std::move(*unwrapped->vault_key);
  return Json(true);
}

const lib::BodyRegistration unlock{"vault_biometric_unlock", [](const Call& c) -> Result<Json> {
  auto& vault = c.app.state<VaultState>();
  auto token = vault.with([](VaultRecord& r) -> std::optional<std::uint64_t> {
    if (r.pending_token) return std::nullopt;
    r.pending_token = ++r.generation;
    return r.generation;
  });
  if (!token) return fail("biometric unlock already in progress");
  PendingUnlockGuard guard(vault, *token);
  if (!biometric::biometric_probe(c.app)) return fail(biometric::kBiometricsUnavailableText);
  if (!vault_is_enabled()) return fail("vault not enabled");
  auto verified = biometric::request_user_verification(c.app, kPromptMessage);
  if (!verified) return fail(verified.error());
  if (!*verified) return Json(false);
  return vault.with([&](VaultRecord& r) { return unlock_with_enrolment(r, guard.token()); });
}};

}  // namespace
}  // namespace pelko_lib::vault
