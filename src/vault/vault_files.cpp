/*
 * Reads and writes the vault's files, sealing and opening their contents with the functions of
 * vault_crypto. A write first builds the complete bytes in memory, then stages them in a temporary
 * file and renames that over the target, so a failure before the rename leaves the old file as it
 * was. Reads go the other way: the whole file is loaded, its length checked where a salt is
 * expected, the blob opened and the JSON parsed. StagedFile carries the staged state between the
 * two halves of a write and cleans up if the second never happens.
 */
#include "vault/vault_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdio>

#include "config/config_dir.h"
#include "lib/args.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "util/encoding.h"
#include "util/json_text.h"
#include "util/os_error.h"

namespace pelko_lib::vault {

namespace fs = std::filesystem;

// An empty temporary_ means there is nothing to remove: the file was renamed, kept or moved to
// another StagedFile.
StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
  // A moved-from path has an unspecified value, so it is cleared explicitly; otherwise the
  // source's destructor could unlink the file now owned here.
  other.temporary_.clear();
}

Result<void> StagedFile::commit() {
  // Opened before the rename, so a folder that cannot be opened fails with the target untouched. A
  // failed flush after the rename is reported too, but by then the new file is already in place.
  auto folder = platform::open_folder_of(target_);
  if (!folder) return fail(folder.error().text);
  if (auto r = rename_into_place(); !r) return r;
  if (auto f = platform::flush_folder(folder->get()); !f) return fail(f.error().text);
  return {};
}

Result<void> StagedFile::rename_into_place() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(os_error_text(errno));
  // Cleared after success alone: when the rename fails, the destructor still removes the temporary
  // file.
  temporary_.clear();
  return {};
}

fs::path temporary_path_for(const fs::path& target) {
  const std::string name = target.filename().string();
  // The last dot counts, and a leading one does not start an extension: "vault.secrets.bin" is cut
  // at index 13 to "vault.secrets", while ".name" becomes ".name.tmp". Targets in one folder that
  // differ just in extension share a temporary name, so they cannot be staged at the same time.
  const auto dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp");
}

Result<StagedFile> stage_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = temporary_path_for(target);
  // c_str() ends at the first NUL, so the system calls below would act on a different, shorter
  // path.
  if (has_nul(temporary.native())) return fail(std::string(kNulInPathText));
  // The leftover of an interrupted write is replaced; anything else of that
  // name (a folder, a link) is not ours to remove, and the create fails.
  struct stat st{};
  if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temporary.c_str());
  auto fd = platform::private_create_file(temporary);
  if (!fd) {
    // Something of ours to remove by hand is in the way: say which.
    if (fd.error().code == EEXIST) return fail("could not write " + temporary.string() + ": " + fd.error().text);
    ::unlink(temporary.c_str());
    return fail(fd.error().text);
  }
  // From here on the destructor of `staged` removes the temporary file on each early return.
  StagedFile staged(temporary, target);
  if (auto w = platform::write_all(fd->get(), bytes); !w) return fail(w.error().text);
  // The data must reach the disk before any rename; otherwise a crash could leave the target's
  // name on incomplete contents.
  if (::fsync(fd->get()) != 0) return fail(os_error_text(errno));
  if (auto c = fd->close(); !c) return fail(c.error().text);
  return staged;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto staged = stage_file(target, bytes);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

Result<fs::path> vault_file_path(std::string_view name) {
  auto dir = config::config_dir();
  if (!dir) return fail(dir.error());
  return *dir / name;
}

bool vault_is_enabled() {
  auto path = vault_file_path(kVaultMetaFile);
  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link counts as enabled. The
  // error_code overload keeps a failed lookup from throwing.
  return path && fs::exists(fs::symlink_status(*path, ec));
}

// Returns the system error rather than plain text, so that read_vault_secrets can tell a missing
// file from an unreadable one.
OsResult<std::string> read_vault_file(std::string_view name) {
  auto path = vault_file_path(name);
  if (!path) return own_failure(path.error());
  auto fd = platform::open_private_existing(*path, platform::Expect::File);
  if (!fd) return std::unexpected(fd.error());
  return platform::read_all(fd->get());
}

namespace {

Result<std::string> read_vault_bin() {
  auto bytes = read_vault_file(kVaultFile);
  if (!bytes) return fail(bytes.error().text);
  // This minimum keeps the callers' 16-byte copy and substr(kSaltBytes) in range. A file of
  // exactly 16 bytes passes and leaves an empty blob, which open_blob rejects as too short.
  if (bytes->size() < kSaltBytes) return fail(kVaultBlobTooShortText);
  return std::move(*bytes);
}

}  // namespace

Result<Salt> read_vault_salt() {
  auto bytes = read_vault_bin();
  if (!bytes) return fail(bytes.error());
  Salt salt;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), kSaltBytes, salt.begin());
  return salt;
}

Result<Json> read_vault_hosts(const SecretKey& key) {
  auto bytes = read_vault_bin();
  if (!bytes) return fail(bytes.error());
  auto plain = open_vault_blob(key, std::string_view(*bytes).substr(kSaltBytes));
  if (!plain) return fail(plain.error());
  return parse_json_text(plain->view());
}

// Uses open_blob directly because it needs the kind of failure, not a text. Files under 40 bytes
// (16 of salt, 24 of nonce) are errors; from there on, a tag that does not verify gives false.
Result<bool> key_opens_vault(const SecretKey& key) {
  auto bytes = read_vault_bin();
  if (!bytes) return fail(bytes.error());
  auto plain = open_blob(key, std::string_view(*bytes).substr(kSaltBytes), {});
  if (!plain && plain.error() == OpenFailure::TooShort) return fail(kVaultDataTooShortText);
  return plain.has_value();
}

Result<std::string> vault_hosts_bytes(const Json& hosts, const SecretKey& key, const Salt& salt) {
  SecretBytes plain(to_text(hosts));
  auto blob = seal_vault_blob(key, plain.view());
  if (!blob) return fail(blob.error());
  // The salt stays unencrypted in front because it is needed to derive the key that opens the
  // rest. It must be the salt `key` was derived from, which is not checked here. A host list of n
  // bytes of JSON gives 16 + 24 + n + 16 = n + 56 bytes.
  std::string bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  bytes += *blob;
  return bytes;
}

Result<std::string> vault_secrets_bytes(const SecretMap& secrets, const SecretKey& key) {
  Json object = Json::object();
  for (const auto& [name, value] : secrets) object[name] = std::string(value.view());
  SecretBytes plain(to_text(object));
  // The JSON value held a copy of every secret: wiped before it goes.
  for (auto& [name, value] : object.items()) {
    // A reference to the string inside the JSON value, since wiping a copy would leave the
    // original intact. The text was already serialised above, so zeroing it now does not alter
    // what gets sealed.
    auto& text = value.get_ref<std::string&>();
    sodium_memzero(text.data(), text.size());
  }
  return seal_vault_blob(key, plain.view());
}

std::string vault_meta_text(const Salt& salt) {
  return "{\n  \"salt\": \"" + base64_encode(salt) + "\",\n  \"kdf\": \"argon2id\",\n  \"ver\": 1\n}";
}

Result<void> write_vault_hosts(const Json& hosts, const SecretKey& key, const Salt& salt) {
  auto bytes = vault_hosts_bytes(hosts, key, salt);
  if (!bytes) return fail(bytes.error());
  auto path = vault_file_path(kVaultFile);
  if (!path) return fail(path.error());
  return write_file_atomic(*path, *bytes);
}

// Putting this file in place is what makes vault_is_enabled return true.
Result<void> write_vault_meta(const Salt& salt) {
  auto path = vault_file_path(kVaultMetaFile);
  if (!path) return fail(path.error());
  return write_file_atomic(*path, vault_meta_text(salt));
}

Result<SecretMap> read_vault_secrets(const SecretKey& key) {
  auto bytes = read_vault_file(kVaultSecretsFile);
  if (!bytes) {
    if (bytes.error().missing()) return SecretMap{};
    return fail(bytes.error().text);
  }
  // The whole file is the blob; unlike vault.bin it has no salt in front.
  auto plain = open_vault_blob(key, *bytes);
  if (!plain) return fail(plain.error());
  auto value = parse_json_text(plain->view());
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(lib::invalid_type(*value, "a map"));
  SecretMap secrets;
  for (auto& [name, entry] : value->items()) {
    // One entry that is not a string fails the whole read, so no partial map can be written back
    // over the file.
    if (!entry.is_string()) return fail(lib::invalid_type(entry, "a string"));
    secrets.emplace(name, SecretBytes(std::move(entry.get_ref<std::string&>())));
  }
  return secrets;
}

Result<void> write_vault_secrets(const SecretMap& secrets, const SecretKey& key) {
  auto bytes = vault_secrets_bytes(secrets, key);
  if (!bytes) return fail(bytes.error());
  auto path = vault_file_path(kVaultSecretsFile);
  if (!path) return fail(path.error());
  return write_file_atomic(*path, *bytes);
}

Result<void> remove_vault_file(const fs::path& path) {
  // An absent file counts as removed, so the call can be repeated after an interrupted removal.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("could not remove " + path.string() + ": " + os_error_text(errno));
}

}  // namespace pelko_lib::vault
