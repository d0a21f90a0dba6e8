// The biometric commands other than the vault unlock: availability,
// enrolment (has, enrol, disable) and a plain confirmation of the user.
// Enrolment checks the passcode against vault.bin and keeps only an unlock
// key that wraps the vault key; it holds the vault lock and moves the
// generation, so an unlock prompt open meanwhile is superseded.
#include "biometric/user_verification.h"
#include "lib/bridge.h"
#include "vault/biometric_passcode.h"
#include "vault/vault_change.h"
#include "vault/vault_files.h"
#include "vault/vault_state.h"

namespace pelko_lib::biometric {
namespace {

using lib::BodyRegistration;
using lib::Call;
using vault::VaultRecord;
using vault::VaultState;

const BodyRegistration available{"biometric_available", [](const Call& c) -> Result<Json> {
  return Json(biometric_probe(c.app));
}};

const BodyRegistration has{"biometric_has", [](const Call&) -> Result<Json> {
  auto enrolled = vault::biometric_enrolled();
  if (!enrolled) return fail(enrolled.error());
  return Json(*enrolled);
}};

const BodyRegistration disable{"biometric_disable", [](const Call& c) -> Result<Json> {
  return c.app.state<VaultState>().with([](VaultRecord& r) -> Result<Json> {
    ++r.generation;
    if (auto s = vault::settle_vault_files(); !s) return fail(s.error());
    if (auto d = vault::delete_biometric_enrolment(); !d) return fail(d.error());
    return Json();
  });
}};

const BodyRegistration enroll{"biometric_enroll", [](const Call& c) -> Result<Json> {
  if (!biometric_probe(c.app)) return fail(kBiometricsUnavailableText);
  return c.app.state<VaultState>().with([&](VaultRecord& r) -> Result<Json> {
    ++r.generation;
    if (auto s = vault::settle_vault_files(); !s) return fail(s.error());
    if (!vault::vault_is_enabled()) return fail("vault not enabled");
    auto salt = vault::read_vault_salt();
    if (!salt) return fail(salt.error());
    auto key = vault::derive_vault_key(c.args.text("passcode"), *salt);
    if (!key) return fail(key.error());
    // The opening of vault.bin is the only check of the passcode; the key
    // is sealed for the enrolment and not kept in the vault state.
    auto opens = vault::key_opens_vault(*key);
    if (!opens || !*opens) return fail("incorrect passcode");
    if (auto stored = vault::store_biometric_enrolment(*key); !stored) return fail(stored.error());
    return Json();
  });
}};

const BodyRegistration authenticate{"biometric_authenticate", [](const Call& c) -> Result<Json> {
  if (!biometric_probe(c.app)) return fail(kBiometricsUnavailableText);
  auto verified = request_user_verification(c.app, c.args.text("reason"));
  if (!verified) return fail(verified.error());
  return Json(*verified);
}};

}  // namespace
}  // namespace pelko_lib::biometric
