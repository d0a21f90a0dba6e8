#pragma once
// Private storage: files and folders that only the current user may read or
// write (mode 0600 for files, 0700 for folders), opened without following a
// symbolic link and refused when they could send a write elsewhere or expose
// the data: a link, an object of the wrong kind, a file with more than one
// hard link, or a file system that keeps no permission bits. Every open puts
// the owner-only mode back on the object.
//
// Stateless: every call may run on any thread. Callers serialise their own
// writes of one target (a document lock, the recordings lock).
//
// Use:
//   ensure_private_folder(dir)                  mkdir 0700 when missing, then check and re-protect it
//   private_create_file(path)                   new empty 0600 file (fails when the name exists)
//   open_private_existing(path, Expect::File)   read an existing private file: read_all(fd.get())
//   write_private_file(target, temp, bytes)     replace `target` atomically through the new private
//                                               file `temp` beside it (flushed, renamed, folder flushed)
//   private_temp_path(target)                   "{target}.{random u64}.tmp", one name per write
// Errors carry the system's errno (OsError::missing() for a missing file) or
// one of the texts below, which never count as a missing file.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/os_error.h"

namespace pelko_lib::platform {

inline constexpr std::string_view kNulInPrivatePathText = "NUL in private path";
inline constexpr std::string_view kUnsafePrivatePathText = "Unsafe private storage path";
inline constexpr std::string_view kNoPrivatePermissionsText = "Private storage requires persistent Windows ACLs";

enum class Expect { File, Folder };

// Checks the open object (a regular file with one link, or a folder, as
// expected; on a file system with permission bits) and sets the owner-only
// mode. Nothing is changed unless every check passes.
OsResult<void> harden_private_fd(int fd, Expect kind);

// Creates a new, empty private file, opened for reading and writing. Fails
// with EEXIST's text when anything of that name exists (a link included).
// When the check after creation fails, the empty file stays for the caller
// to remove.
OsResult<UniqueFd> private_create_file(const std::filesystem::path& path);

// Opens an existing private file (read-only) or folder, refusing a link
// (never followed), then checks and re-protects it.
OsResult<UniqueFd> open_private_existing(const std::filesystem::path& path, Expect kind);

// Creates the folder (0700) when it is missing, then opens it as
// `open_private_existing` does. Parents must exist.
OsResult<UniqueFd> ensure_private_folder(const std::filesystem::path& path);

// The failure of a replace. `replaced`: the rename had already put the new
// content in place and only the flush of the folder after it failed, so the
// file holds the new content but may lose it to a power cut.
struct ReplaceFailure {
  OsError error;
  bool replaced = false;
  std::filesystem::path target;
  // The error's text, or for a replaced file "{name} was saved, but
  // flushing its folder to the disk failed: {error}".
  std::string text() const;
};
using ReplaceResult = std::expected<void, ReplaceFailure>;

// Replaces `target` by a private file holding `bytes`: creates `temporary`
// (beside the target, a name nothing else uses) with `private_create_file`,
// writes every byte, flushes, closes, renames it over the target and flushes
// the folder. When any step up to the rename fails, the temporary file is
// removed and the target is untouched.
ReplaceResult write_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                 std::string_view bytes);

// `unique_temp_path` (platform/file_io.h): "{target}.{n}.tmp" with a fresh
// random unsigned 64-bit n in decimal.
std::filesystem::path private_temp_path(const std::filesystem::path& target);

}  // namespace pelko_lib::platform
