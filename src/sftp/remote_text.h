#pragma once
// Whole-text access to a remote file, inside a held `SftpWork`: the preview
// read with its byte cap, and the plain write of a new content.
#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr std::uint64_t kReadTextCapBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kOnlyRegularFilesText = "Only regular files can be previewed.";
inline constexpr long kNewFileMode = 0644;

// The first min(max_bytes, 4 MiB) bytes of a regular file (links followed),
// ill-formed UTF-8 replaced by U+FFFD. Anything but a regular file: "Only
// regular files can be previewed.".
Result<std::string> read_remote_text(SftpWork& work, std::string_view path, std::uint64_t max_bytes);

// Makes `path` hold exactly `contents`. A plain file is replaced through a
// temporary file beside it that takes over its mode (and owner, where the
// server lets us give it), so a failed write leaves the old content whole;
// a missing file is created with 0644, and anything else (a link, a file we
// cannot replace so) is written in place.
Result<void> write_remote_text(SftpWork& work, std::string_view path, std::string_view contents);

}  // namespace pelko_lib::sftp
