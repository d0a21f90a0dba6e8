// The page's generic secrets: `secret_set`, `secret_get`, `secret_has`,
// `secret_delete`. They run on the pool lane: each waits on the session bus.
#include <sodium.h>

#include "lib/bridge.h"
#include "secrets/secret_store.h"

namespace pelko_lib::secrets {
namespace {

using lib::BodyRegistration;
using lib::Call;

// The entry for the call's `id`, once the reserved names are refused.
Result<SecretStoreEntry> generic_entry(const Call& c) {
  const std::string& id = c.args.text("id");
  if (auto reserved = check_reserved_secret_id(id); !reserved) return fail(reserved.error());
  return SecretStoreEntry::open(id);
}

const BodyRegistration set{"secret_set", [](const Call& c) -> Result<Json> {
  auto entry = generic_entry(c);
  if (!entry) return fail(entry.error());
  if (auto w = entry->write(c.args.text("secret")); !w) {
    return fail(w.error());
  }
  return Json();
}};

const BodyRegistration get{"secret_get", [](const Call& c) -> Result<Json> {
  auto entry = generic_entry(c);
  if (!entry) return fail(entry.error());
  auto stored = entry->read();
  if (!stored) return fail(stored.error());
  if (!*stored) return Json();
  return Json(std::move(**stored));
}};

const BodyRegistration has{"secret_has", [](const Call& c) -> Result<Json> {
  auto entry = generic_entry(c);
  if (!entry) return fail(entry.error());
  auto stored = entry->read();
  if (!stored) return fail(stored.error());
  if (!*stored) return Json(false);
  sodium_memzero((*stored)->data(), (*stored)->size());
  return Json(true);
}};

const BodyRegistration remove{"secret_delete", [](const Call& c) -> Result<Json> {
  auto entry = generic_entry(c);
  if (!entry) return fail(entry.error());
  if (auto r = entry->remove(); !r) return fail(r.error());
  return Json();
}};

}  // namespace
}  // namespace pelko_lib::secrets
