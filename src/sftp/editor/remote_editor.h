#pragma once
// The remote editor: reads a small regular UTF-8 text file with a snapshot
// of it (size, time, SHA-256), and saves a text back only while the file is
// still what that snapshot says (unless told to overwrite), through a
// temporary file that takes over the target's mode, and then reads the file
// back to show what is stored. Both run inside a held `SftpWork`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/sftp_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr std::size_t kEditorLimitBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kEditorConflictText =
    "REMOTE_EDITOR_CONFLICT: Remote file changed or its size/mtime is unavailable. Reload or explicitly overwrite.";

// The editor's record of a file at one moment; a field may be unknown.
struct Snapshot {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;  // whole seconds
  std::optional<std::string> hash;     // 64 lower-case hexadecimal digits
};

struct EditorFile {
  std::string contents;
  Snapshot snapshot;
};

Json to_json(const Snapshot& snapshot);  // {size, mtime, hash}
Json to_json(const EditorFile& file);    // {contents, snapshot}
// The `expected` argument: an object (fields null or absent when unknown,
// other keys ignored) or an array of exactly the three values.
Result<Snapshot> parse_snapshot(const Json& value);

// Whether a text may be edited: at most 2 MiB, no NUL, no U+FFFD, and
// control characters (C0 but tab, line feed, carriage return) at most 2% of
// its UTF-16 length.
Result<void> editor_text_check(std::string_view text);

Result<EditorFile> editor_read_remote(SftpWork& work, std::string_view path);

Result<EditorFile> editor_save(SftpWork& work, std::string_view path, std::string_view contents,
                               const Snapshot& expected, bool overwrite);

}  // namespace pelko_lib::sftp
