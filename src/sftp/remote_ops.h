#pragma once
// Single SFTP requests on a connection, each made inside a held `SftpWork`.
// Paths go to the server byte for byte (see `remote_path`); failures are the
// one-line texts of `SftpWork::failure`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

using Attributes = LIBSSH2_SFTP_ATTRIBUTES;

inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeLink = 0120000;
inline constexpr std::uint32_t kModeBits = 07777;

// The attribute that the server sent, or nothing.
bool has_permissions(const Attributes& a);
bool is_directory(const Attributes& a);   // permissions sent, and a folder
bool is_regular(const Attributes& a);     // permissions sent, and a plain file
bool is_link(const Attributes& a);        // permissions sent, and a symbolic link
std::uint64_t size_or_zero(const Attributes& a);
std::uint64_t mtime_or_zero(const Attributes& a);  // seconds

enum class Follow { Links, NoLinks };
Result<Attributes> stat_path(SftpWork& work, std::string_view path, Follow follow);

// LSTAT, with "no such file" (SFTP status 2) as nothing rather than a failure.
Result<std::optional<Attributes>> lstat_if_present(SftpWork& work, std::string_view path);

// The server's absolute form of `path` (REALPATH).
Result<std::string> real_path(SftpWork& work, std::string_view path);

Result<SftpHandle> open_file(SftpWork& work, std::string_view path, unsigned long flags, long mode);
Result<SftpHandle> open_folder(SftpWork& work, std::string_view path);

// One member of a remote folder, as the server sent it.
struct RemoteEntry {
  std::string name;  // bytes as sent (not necessarily UTF-8)
  Attributes attrs{};
};

// Every member of `folder` but "." and "..", in the server's order; the
// folder handle is closed before it returns. Nothing in part on failure.
Result<std::vector<RemoteEntry>> read_dir_entries(SftpWork& work, std::string_view folder);

Result<void> make_folder(SftpWork& work, std::string_view path, long mode);
Result<void> remove_folder(SftpWork& work, std::string_view path);
Result<void> remove_file(SftpWork& work, std::string_view path);
// One RENAME request (flags overwrite, atomic, native; a version 3 server
// refuses an existing target all the same).
Result<void> rename_once(SftpWork& work, std::string_view from, std::string_view to);
// One posix-rename@openssh.com request: replaces an existing target
// atomically; fails on a server without the extension.
Result<void> posix_rename_once(SftpWork& work, std::string_view from, std::string_view to);
// SETSTAT with the permissions attribute only.
Result<void> set_permissions(SftpWork& work, std::string_view path, std::uint32_t mode);

Result<Attributes> handle_stat(SftpWork& work, const SftpHandle& handle);
Result<void> handle_set(SftpWork& work, const SftpHandle& handle, Attributes attrs);

// Writes every byte from the handle's offset; a write that takes none fails
// with "failed to write whole buffer".
Result<void> write_all(SftpWork& work, const SftpHandle& handle, std::string_view bytes);
// At most `limit` bytes from the handle's offset, fewer when the file ends
// first; `expected_size` (the size the server reported) sizes the requests.
Result<std::string> read_up_to(SftpWork& work, const SftpHandle& handle, std::size_t limit,
                               std::uint64_t expected_size);

// The path up to and including its last "/" ("" for a bare name): the
// prefix of a name placed beside it.
std::string_view folder_prefix(std::string_view path);

}  // namespace pelko_lib::sftp
