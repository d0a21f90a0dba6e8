#include "vault/vault_change.h"

#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "config/config_dir.h"
#include "platform/file_io.h"
#include "util/encoding.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "vault/biometric_passcode.h"
#include "vault/vault_files.h"

namespace pelko_lib::vault {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnfinishedText = "an interrupted passcode change could not be completed: ";

// Only these may be named by a journal: it never moves anything else.
bool journaled_name(std::string_view name) {
  return name == kVaultFile || name == kVaultSecretsFile || name == kBiometricKeyFile;
}

std::string digest_of(std::string_view bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(digest);
}

// The SHA-256 of a file of the folder, nothing when it is not there.
Result<std::optional<std::string>> digest_of_file(std::string_view name) {
  auto bytes = read_vault_file(name);
  if (!bytes) {
    if (bytes.error().missing()) return std::optional<std::string>();
    return fail(std::string(name) + ": " + bytes.error().text);
  }
  return std::optional<std::string>(digest_of(*bytes));
}

// After every file is in place: the journal goes, the folder flushed before
// and after, so no journal outlives the files it names.
Result<void> retire_journal(int folder, const fs::path& journal) {
  if (auto f = platform::flush_folder(folder); !f) return fail(f.error().text);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  if (auto f = platform::flush_folder(folder); !f) return fail(f.error().text);
  return {};
}

}  // namespace

ReplaceOutcome replace_vault_files(const std::vector<NewVaultFile>& files) {
  auto undecided = [](std::string text) { return ReplaceOutcome{false, std::move(text)}; };
  auto dir = config::config_dir();
  if (!dir) return undecided(dir.error());
  const fs::path journal = *dir / kChangeJournalFile;
  auto folder = platform::open_folder_of(journal);
  if (!folder) return undecided(folder.error().text);

  std::vector<StagedFile> staged;
  Json entries = Json::array();
  std::optional<std::string> left_out;
  for (const NewVaultFile& f : files) {
    auto s = stage_file(*dir / f.name, f.bytes);
    if (!s && f.optional) {
      if (!left_out) left_out = s.error();
      continue;
    }
    if (!s) return undecided(s.error());
    staged.push_back(std::move(*s));
    entries.push_back(Json{{"name", f.name}, {"sha256", digest_of(f.bytes)}});
  }
  // The staged files are on the disk before a journal can point at them.
  if (auto f = platform::flush_folder(folder->get()); !f) return undecided(f.error().text);
  auto staged_journal = stage_file(journal, to_text(Json{{"files", std::move(entries)}, {"ver", 1}}));
  if (!staged_journal) return undecided(staged_journal.error());
  if (auto r = staged_journal->rename_into_place(); !r) return undecided(r.error());
  if (auto f = platform::flush_folder(folder->get()); !f) {
    // Not known to be on the disk: withdrawn, so the failure that is
    // reported leaves the old files the vault's.
    ::unlink(journal.c_str());
    (void)platform::flush_folder(folder->get());
    return undecided(f.error().text);
  }

  // Decided: from here on a staged file is the only copy of its new bytes
  // until it is in place, so none is removed on failure.
  for (StagedFile& s : staged) {
    auto r = s.rename_into_place();
    if (!r) {
      for (StagedFile& left : staged) left.keep();
      return ReplaceOutcome{true, r.error(), left_out};
    }
  }
  if (auto r = retire_journal(folder->get(), journal); !r) return ReplaceOutcome{true, r.error(), left_out};
  return ReplaceOutcome{true, std::nullopt, left_out};
}

Result<void> settle_vault_files() {
  auto unfinished = [](std::string text) { return fail(kUnfinishedText + text); };
  auto dir = config::config_dir();
  if (!dir) return fail(dir.error());
  const fs::path journal = *dir / kChangeJournalFile;
  auto text = read_vault_file(kChangeJournalFile);
  if (!text) {
    if (text.error().missing()) return {};
    return unfinished(journal.string() + ": " + text.error().text);
  }
  auto parsed = parse_json_text(*text);
  if (!parsed) return unfinished(journal.string() + ": " + parsed.error());
  const Json* listed = parsed->is_object() && parsed->contains("files") ? &(*parsed)["files"] : nullptr;
  if (!listed || !listed->is_array()) return unfinished(journal.string() + ": no list of files");
  struct Entry {
    std::string name, digest;
  };
  std::vector<Entry> entries;
  for (const Json& e : *listed) {
    if (!e.is_object() || !e.contains("name") || !e.contains("sha256") || !e["name"].is_string() ||
        !e["sha256"].is_string() || !journaled_name(e["name"].get<std::string>()))
      return unfinished(journal.string() + ": a file entry it cannot use");
    entries.push_back({e["name"].get<std::string>(), e["sha256"].get<std::string>()});
  }

  // Every file is checked before any is moved: a journal whose files are
  // not all there changes nothing.
  std::vector<std::pair<std::string, std::string>> to_move;  // staged name, target name
  for (const Entry& e : entries) {
    auto in_place = digest_of_file(e.name);
    if (!in_place) return unfinished(in_place.error());
    if (*in_place == e.digest) continue;
    const std::string staged = temporary_path_for(*dir / e.name).filename().string();
    auto waiting = digest_of_file(staged);
    if (!waiting) return unfinished(waiting.error());
    if (*waiting != e.digest)
      return unfinished((*dir / staged).string() + " is missing or does not hold the new " + e.name);
    to_move.emplace_back(staged, e.name);
  }
  auto folder = platform::open_folder_of(journal);
  if (!folder) return unfinished(folder.error().text);
  for (const auto& [staged, target] : to_move)
    if (::rename((*dir / staged).c_str(), (*dir / target).c_str()) != 0)
      return unfinished((*dir / target).string() + ": " + os_error_text(errno));
  if (auto r = retire_journal(folder->get(), journal); !r) return unfinished(r.error());
  return {};
}

}  // namespace pelko_lib::vault
