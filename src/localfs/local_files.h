#pragma once
// The local file commands' work on the disk. Every operation opens what it
// needs and closes it before it returns; none keeps state. Failures are the
// system's text "{message} (os error {errno})" unless a fixed text is named.
#include <cstdint>
#include <string>
#include <vector>

#include "localfs/entry_records.h"
#include "util/result.h"

namespace pelko_lib::localfs {

// The folder's members (not "." and ".."), one level, in listing order.
// Members whose attributes cannot be read are left out.
Result<std::vector<ListingEntry>> list_local_dir(const std::string& path);

// The user's home folder, or "/" when it cannot be had.
std::string local_home();

Result<void> local_mkdir(const std::string& path);

// `is_dir`: the folder and everything in it, never following a link out of
// the tree nor entering another file system (what is mounted inside stays,
// and the failure names it); the root folder and the home folder are
// refused. Otherwise the one file (a link is removed itself).
Result<void> local_delete(const std::string& path, bool is_dir);

// Moves `from` to `to`, replacing a file there but never a folder (empty or
// not: "File exists (os error 17)"), and never copying across file systems.
Result<void> local_rename(const std::string& from, const std::string& to);

// Writes `contents` exactly. An existing plain file is replaced through a
// temporary file beside it, keeping its mode and owner, so that a failed
// write leaves the old content whole.
Result<void> local_write_text(const std::string& path, const std::string& contents);

Result<void> local_chmod(const std::string& path, std::uint32_t mode);

// Follows links.
Result<StatRecord> local_stat(const std::string& path);

inline constexpr std::uint64_t kPreviewLimitBytes = 4 * 1024 * 1024;

// At most min(max_bytes, 4 MiB) bytes of a regular file (links followed),
// ill-formed UTF-8 replaced by U+FFFD. Anything else: "Only regular files
// can be previewed.".
Result<std::string> local_read_text(const std::string& path, std::uint64_t max_bytes);

// What a save reads back to check itself without carrying the text back to
// the page: the SHA-256 (lower-case hex) of at most min(max_bytes, 4 MiB)
// raw bytes of a regular file (links followed), and its size and time
// taken before those bytes were read, so that a change made while reading
// shows in the digest rather than hiding behind a later time. `truncated`:
// the file holds more than was read. Refusals as for local_read_text.
struct FileDigest {
  std::string sha256;
  bool truncated = false;
  StatRecord stat;
};
Result<FileDigest> local_file_digest(const std::string& path, std::uint64_t max_bytes);
Json to_json(const FileDigest& digest);  // {sha256, truncated, size, mtimeMs}

}  // namespace pelko_lib::localfs
