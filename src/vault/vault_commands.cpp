// The twelve passcode vault commands. They run on the serial lane, never on
// the GTK thread: enable, unlock and disable derive a key (two for a change
// of passcode), and each holds the vault lock for its whole run.
#include <filesystem>
#include <iostream>

#include "config/config_dir.h"
#include "config/documents.h"
#include "lib/bridge.h"
#include "vault/biometric_passcode.h"
#include "vault/vault_change.h"
#include "vault/vault_files.h"
#include "vault/vault_rules.h"
#include "vault/vault_state.h"

namespace pelko_lib::vault {
namespace {

using lib::BodyRegistration;
using lib::Call;

constexpr const char* kHostsDocument = "hosts.json";

Salt new_salt() {
  Salt salt;
  fill_random(salt);
  return salt;
}

// The key a passcode gives with the stored vault's salt.
Result<SecretKey> key_from_passcode(std::string_view passcode) {
  auto salt = read_vault_salt();
  if (!salt) return fail(salt.error());
  return derive_vault_key(passcode, *salt);
}

// Whether the file exists (a link counts; it is refused when read).
bool vault_file_exists(const char* name) {
  auto path = vault_file_path(name);
  std::error_code ec;
  return path && std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

// Every command that reads or writes the vault's files first finishes a
// change of passcode that a crash interrupted; one that cannot be finished
// is the command's failure, and nothing is written over it.
template <class Fn>
Result<Json> with_settled(const Call& c, Fn&& fn) {
  return c.app.state<VaultState>().with([&](VaultRecord& r) -> Result<Json> {
    if (auto s = settle_vault_files(); !s) return fail(s.error());
    return fn(r);
  });
}

const BodyRegistration status{"vault_status", [](const Call& c) -> Result<Json> {
  return c.app.state<VaultState>().with([](VaultRecord& r) -> Result<Json> {
    // Only the marker counts here: a change left unfinished is reported by
    // the commands that need the files.
    (void)settle_vault_files();
    return Json{{"enabled", vault_is_enabled()}, {"unlocked", r.key.has_value()}};
  });
}};

const BodyRegistration enable{"vault_enable", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (vault_is_enabled()) return fail(kVaultAlreadyEnabledText);
    // Vault data without its settings file is a vault that lost its marker,
    // not room for a new one: it is never written over.
    for (const char* name : {kVaultFile, kVaultSecretsFile})
      if (vault_file_exists(name)) {
        auto path = vault_file_path(name);
        return fail("the vault's settings file " + std::string(kVaultMetaFile) + " is missing, but " +
                    (path ? path->string() : std::string(name)) +
                    " exists and may hold your hosts and secrets; nothing was replaced. To open that vault, put a " +
                    kVaultMetaFile + " beside it (its existence is enough) and unlock it with its passcode; to start "
                    "a new vault instead, move " + kVaultFile + " and " + kVaultSecretsFile + " away first");
      }
    if (!passcode_long_enough(c.args.text("passcode"))) return fail(passcode_too_short_text(false));
    ++r.generation;
    const Salt salt = new_salt();
    auto key = derive_vault_key(c.args.text("passcode"), salt);
    if (!key) return fail(key.error());
    if (auto w = write_vault_hosts(c.args.json("hosts"), *key, salt); !w) return fail(w.error());
    if (auto w = write_vault_meta(salt); !w) {
      // Not enabled after all: the data it would have marked goes too, so a
      // retry is not refused as a vault that lost its settings file.
      if (auto path = vault_file_path(kVaultFile)) (void)remove_vault_file(*path);
      return fail(w.error());
    }
    ++r.generation;
    r.key = std::move(*key);
    // The host list now lives in the vault: the plain copy goes. The vault
    // is enabled whatever happens here; a copy that stays is said, not failed.
    auto plain = vault_file_path(kHostsDocument);
    if (!plain) return fail(plain.error());
    std::error_code ec;
    std::filesystem::remove(*plain, ec);
    if (ec) {
      std::string warning = "vault enabled, but the plain host list " + plain->string() +
                            " could not be removed: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
      std::cerr << warning << '\n';
      return Json{{"warning", std::move(warning)}};
    }
    return Json();
  });
}};

const BodyRegistration unlock{"vault_unlock", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    ++r.generation;
    auto key = key_from_passcode(c.args.text("passcode"));
    if (!key) return fail(key.error());
    // Only the opening of vault.bin tells a right passcode from a wrong one.
    if (!read_vault_hosts(*key)) return Json(false);
    ++r.generation;
    r.key = std::move(*key);
    return Json(true);
  });
}};

const BodyRegistration lock{"vault_lock", [](const Call& c) -> Result<Json> {
  c.app.state<VaultState>().with([](VaultRecord& r) {
    ++r.generation;
    r.key.reset();
  });
  return Json();
}};

const BodyRegistration change{"vault_change_passcode", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    ++r.generation;
    const std::string& new_passcode = c.args.text("new");
    if (!passcode_long_enough(new_passcode)) return fail(passcode_too_short_text(true));
    auto salt = read_vault_salt();
    if (!salt) return fail(salt.error());
    auto old_key = derive_vault_key(c.args.text("old"), *salt);
    if (!old_key) return fail(old_key.error());
    auto hosts = read_vault_hosts(*old_key);
    if (!hosts) return Json(false);
    const Salt fresh_salt = new_salt();
    auto new_key = derive_vault_key(new_passcode, fresh_salt);
    if (!new_key) return fail(new_key.error());
    const bool has_secrets = vault_file_exists(kVaultSecretsFile);
    SecretMap secrets;
    if (has_secrets) {
      auto read = read_vault_secrets(*old_key);
      if (!read) return fail(read.error());
      secrets = std::move(*read);
    }
    // The new pair (and the biometric key file, re-sealed) replace the old
    // as one step that a crash cannot split: until it is decided, the old
    // passcode opens every file; once it is, the new one does.
    std::vector<NewVaultFile> files;
    if (has_secrets) {
      auto bytes = vault_secrets_bytes(secrets, *new_key);
      if (!bytes) return fail(bytes.error());
      files.push_back({kVaultSecretsFile, std::move(*bytes)});
    }
    auto hosts_bytes = vault_hosts_bytes(*hosts, *new_key, fresh_salt);
    if (!hosts_bytes) return fail(hosts_bytes.error());
    files.push_back({kVaultFile, std::move(*hosts_bytes)});
    auto enrolled = biometric_enrolled();
    std::optional<std::string> not_updated;
    if (enrolled && *enrolled) {
      auto rewrapped = rewrapped_biometric_key_file(*new_key);
      if (!rewrapped) not_updated = rewrapped.error();
      else if (*rewrapped) files.push_back({kBiometricKeyFile, std::move(**rewrapped), true});
    }
    // A key file that cannot be replaced does not hold the change back: the
    // enrolment goes instead.
    ReplaceOutcome replaced = replace_vault_files(files);
    if (!replaced.decided) return fail(*replaced.error);
    if (replaced.left_out && !not_updated) not_updated = replaced.left_out;
    // Only a copy of the salt at the head of vault.bin: a failure is harmless.
    (void)write_vault_meta(fresh_salt);
    ++r.generation;
    r.key = std::move(*new_key);
    if (replaced.error)
      return fail("passcode changed, but the vault files could not all be put in place yet (" + *replaced.error +
                  "); they are completed the next time the vault is used");

    if (!enrolled) {
      (void)delete_biometric_enrolment();
      return fail("passcode changed, but " + std::string(kVerifierName) + " state could not be verified (" +
                  enrolled.error() + ") \u2014 re-enable " + kVerifierName);
    }
    if (not_updated) {
      (void)delete_biometric_enrolment();
      return fail("passcode changed, but " + std::string(kVerifierName) + " could not be updated (" + *not_updated +
                  ") \u2014 re-enable " + kVerifierName);
    }
    return Json(true);
  });
}};

const BodyRegistration disable{"vault_disable", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    ++r.generation;
    auto key = key_from_passcode(c.args.text("passcode"));
    if (!key) return fail(key.error());
    auto hosts = read_vault_hosts(*key);
    if (!hosts) return fail(kWrongPasscodeText);
    if (auto d = delete_biometric_enrolment(); !d)
      return fail("could not remove the stored " + std::string(kVerifierName) + " passcode: " + d.error());
    if (auto w = config::write_json_document(kHostsDocument, *hosts); !w) return fail(w.error());
    for (const char* name : {kVaultSecretsFile, kVaultMetaFile, kVaultFile}) {
      auto path = vault_file_path(name);
      if (!path) return fail(path.error());
      if (auto removed = remove_vault_file(*path); !removed) return fail(removed.error());
    }
    ++r.generation;
    r.key.reset();
    return std::move(*hosts);
  });
}};

const BodyRegistration load_hosts{"vault_load_hosts", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultLockedText);
    return read_vault_hosts(*r.key);
  });
}};

const BodyRegistration save_hosts{"vault_save_hosts", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultLockedText);
    auto salt = read_vault_salt();
    if (!salt) return fail(salt.error());
    return config::null_or_failure(write_vault_hosts(c.args.json("hosts"), *r.key, *salt));
  });
}};

const BodyRegistration set_secret{"vault_set_secret", [](const Call& c) -> Result<Json> {
  const std::string& name = c.args.text("name");
  if (!valid_secret_name(name)) return fail(kBadSecretNameText);
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultIsLockedText);
    auto secrets = read_vault_secrets(*r.key);
    if (!secrets) return fail(secrets.error());
    secrets->insert_or_assign(name, SecretBytes(c.args.text("value")));
    return config::null_or_failure(write_vault_secrets(*secrets, *r.key));
  });
}};

const BodyRegistration delete_secret{"vault_delete_secret", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultIsLockedText);
    auto secrets = read_vault_secrets(*r.key);
    if (!secrets) return fail(secrets.error());
    secrets->erase(c.args.text("name"));
    return config::null_or_failure(write_vault_secrets(*secrets, *r.key));
  });
}};

const BodyRegistration list_secret_names{"vault_list_secret_names", [](const Call& c) -> Result<Json> {
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultIsLockedText);
    auto secrets = read_vault_secrets(*r.key);
    if (!secrets) return fail(secrets.error());
    Json names = Json::array();
    for (const auto& [name, value] : *secrets) names.push_back(name);
    return names;
  });
}};

const BodyRegistration resolve_secret{"vault_resolve_secret", [](const Call& c) -> Result<Json> {
  const std::string& name = c.args.text("name");
  if (!valid_secret_name(name)) return fail("'" + name + "' is not a valid vault secret name");
  return with_settled(c, [&](VaultRecord& r) -> Result<Json> {
    if (!r.key) return fail(kVaultLockedInjectText);
    auto secrets = read_vault_secrets(*r.key);
    if (!secrets) return fail(secrets.error());
    auto found = secrets->find(name);
    if (found == secrets->end()) return fail("no vault secret named '" + name + "'");
    return Json(std::string(found->second.view()));
  });
}};

}  // namespace
}  // namespace pelko_lib::vault
