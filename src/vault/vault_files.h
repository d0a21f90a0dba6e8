#pragma once
// The vault's files in the configuration folder, one reader and one writer
// each: `vault.bin` (16-byte salt, then the sealed host list),
// `vault.meta.json` (73 bytes; its existence marks the vault enabled) and
// `vault.secrets.bin` (the sealed named secrets). Every write is a replace
// through a private temporary file beside the target ("vault.tmp",
// "vault.secrets.tmp", "vault.meta.tmp"), flushed before the rename, the
// folder flushed after it, so a reader sees the old or the new file and
// never a mixture. Stateless and lock-free: callers hold the vault lock.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/os_error.h"
#include "util/result.h"
#include "vault/vault_crypto.h"

namespace pelko_lib::vault {

inline constexpr const char* kVaultFile = "vault.bin";
inline constexpr const char* kVaultMetaFile = "vault.meta.json";
inline constexpr const char* kVaultSecretsFile = "vault.secrets.bin";
inline constexpr const char* kVaultBlobTooShortText = "vault blob too short";

// Named secrets, ordered by the names' bytes. Values are wiped when dropped.
using SecretMap = std::map<std::string, SecretBytes, std::less<>>;
using Salt = std::array<std::uint8_t, kSaltBytes>;

// A file written under its temporary name and not yet put in place; the
// temporary file is removed when dropped uncommitted.
class StagedFile {
 public:
  StagedFile(std::filesystem::path temporary, std::filesystem::path target)
      : temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile& operator=(StagedFile&&) = delete;
  // Renames it over the target, then flushes the folder.
  Result<void> commit();
  // Only the rename; the folder is the caller's to flush.
  Result<void> rename_into_place();
  // Leaves the temporary file where it is when dropped (a journal names it).
  void keep() { temporary_.clear(); }

 private:
  std::filesystem::path temporary_, target_;
};

// The temporary name of a target: its extension replaced by "tmp"
// (`vault.secrets.bin` gives vault.secrets.tmp), ".tmp" appended to a name
// without one.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
// Writes `bytes` to the target's temporary file (a stale regular file of
// that name is replaced), flushed and closed; private (0600).
Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view bytes);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

Result<std::filesystem::path> vault_file_path(std::string_view name);
// Never fails: false when the configuration folder cannot be had.
bool vault_is_enabled();

// The whole of a file of the vault's folder: a private regular file (no
// link followed).
OsResult<std::string> read_vault_file(std::string_view name);

Result<Salt> read_vault_salt();
Result<Json> read_vault_hosts(const SecretKey& key);
// Whether `key` opens the sealed host list of vault.bin: false only when
// its tag does not verify; a file that cannot be read or is cut short fails.
Result<bool> key_opens_vault(const SecretKey& key);
// The contents of each file, sealed under `key`, for `stage_file`.
Result<std::string> vault_hosts_bytes(const Json& hosts, const SecretKey& key, const Salt& salt);
Result<std::string> vault_secrets_bytes(const SecretMap& secrets, const SecretKey& key);
std::string vault_meta_text(const Salt& salt);

Result<void> write_vault_hosts(const Json& hosts, const SecretKey& key, const Salt& salt);
Result<void> write_vault_meta(const Salt& salt);
// Empty when the file does not exist; any other read failure is a failure,
// so a later write never replaces secrets that could not be read.
Result<SecretMap> read_vault_secrets(const SecretKey& key);
Result<void> write_vault_secrets(const SecretMap& secrets, const SecretKey& key);
// Success also when the file does not exist; else "could not remove {}: {}".
Result<void> remove_vault_file(const std::filesystem::path& path);

}  // namespace pelko_lib::vault
