#pragma once
// Whole-file reads and the replace sequence that every rewrite of a user's
// file goes through: a new temporary file beside the target, written whole,
// flushed, closed and renamed over the target, so a reader sees the old
// content or the new one and never half of either. Stateless; any thread.
// Paths holding NUL are refused before any system call.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/os_error.h"

namespace pelko_lib::platform {

// The text of a write that accepted no byte.
inline constexpr std::string_view kWriteWholeBufferText = "failed to write whole buffer";

// Reads every byte of an open file from its current offset.
OsResult<std::string> read_all(int fd);
// Reads the whole file at `path`, following links; a folder fails with the
// system's text for reading a folder.
OsResult<std::string> read_file(const std::filesystem::path& path);
// Reads an open file from its current offset up to its end or `limit`
// bytes, whichever comes first; the buffer grows with what is read, never
// to `limit` ahead of it. Ask for one byte more than allowed to tell a file
// that is too long.
OsResult<std::string> read_at_most(int fd, std::size_t limit);

// Reads a file the user chose, whole: a regular file (links followed) of at
// most `max_bytes`. Anything that is neither a regular file nor a folder (a
// FIFO, a device such as /dev/zero, a socket) is refused without reading a
// byte, as it could block or never end: "{path} is not a regular file". A
// longer file fails with "{path} is larger than {limit}" ("16 MiB"); a
// folder, or a file that cannot be opened, with the system's text.
OsResult<std::string> read_user_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes every byte, repeating partial writes.
OsResult<void> write_all(int fd, std::string_view bytes);

// The folder that holds `path` ("." for a bare name), opened for a flush.
OsResult<UniqueFd> open_folder_of(const std::filesystem::path& path);
// Flushes an open folder's entries (a rename inside it) to the disk.
OsResult<void> flush_folder(int folder_fd);

// "{target}.{n}.tmp" beside `target`, n a fresh random unsigned 64-bit
// number in decimal: every write has a temporary file of its own, so two
// writers of one target (two instances of the program) never write into or
// rename each other's half-written file.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// The second half of a replace: writes `bytes` through `temporary_fd` (the
// freshly created file at `temporary`), flushes and closes it and renames it
// over `target`. Any failure removes the temporary file and leaves the
// target untouched.
OsResult<void> write_and_rename(UniqueFd temporary_fd, const std::filesystem::path& temporary,
                                const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` by a file holding `bytes` with exactly `mode`, through a
// new temporary file of `unique_temp_path` (flushed, then renamed; the
// folder is not flushed). Nothing else in the folder is touched.
OsResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// A direct write (create, or replace the content of) `path` that never
// leaves a half-written file: a regular file with one link is replaced
// through a temporary file beside it that takes over its mode and owner; a
// missing file is created (`new_file_mode` less the umask); any other target
// (a link, a file with more links, a device) is written in place, so the
// link keeps working. A file we may not write is refused as a direct write
// is, and one whose owner we cannot give is written in place.
OsResult<void> write_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned new_file_mode = 0666);

}  // namespace pelko_lib::platform
