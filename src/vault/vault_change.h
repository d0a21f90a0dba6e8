#pragma once
// Replacing several vault files as one step that a crash cannot split (a
// change of passcode re-seals vault.bin, vault.secrets.bin and the
// biometric key file under a new key). Each new file is staged under its
// temporary name and flushed; then the journal `vault.change.json` names
// every file with the SHA-256 of its new bytes. Before the journal is in
// place the old files stand and the staged ones are leftovers; once it is,
// the change is decided and `settle_vault_files` finishes it: every file
// whose target does not hold its new bytes yet is renamed in from its
// staged name, then the journal goes. Callers hold the vault lock.
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace pelko_lib::vault {

inline constexpr const char* kChangeJournalFile = "vault.change.json";

struct NewVaultFile {
  std::string name;   // a file of the vault's folder
  std::string bytes;  // its whole new content
  // One that cannot be staged is left out (the others still change) and
  // the outcome says why.
  bool optional = false;
};

struct ReplaceOutcome {
  // The journal is in place: the new files are the vault's from now on,
  // even when `error` says they could not all be put in place yet.
  bool decided = false;
  std::optional<std::string> error;
  std::optional<std::string> left_out;  // why an optional file was not staged
};

// Stages, journals and puts in place `files`. Undecided on any failure up to
// the journal's flush, and then the old files are untouched.
ReplaceOutcome replace_vault_files(const std::vector<NewVaultFile>& files);

// Finishes a change that a journal left: nothing to do without one. Fails,
// touching nothing, when a file the journal names is neither in place nor
// staged with its new bytes.
Result<void> settle_vault_files();

}  // namespace pelko_lib::vault
