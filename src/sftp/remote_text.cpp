#include "sftp/remote_text.h"

#include <algorithm>
#include <optional>

#include "sftp/remote_ops.h"
#include "sftp/remote_replace.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

constexpr unsigned long kCreateTruncate = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
constexpr unsigned long kCreateNew = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
constexpr long kTemporaryMode = 0600;

// The direct write: truncate or create, then write; the close's answer is
// not looked at.
Result<void> write_in_place(SftpWork& work, std::string_view path, std::string_view contents) {
  auto file = open_file(work, path, kCreateTruncate, kNewFileMode);
  if (!file) return std::unexpected(file.error());
  return write_all(work, *file, contents);
}

// The replace of a plain file through a temporary one. Nothing when the
// temporary file cannot be made what the old file was (a folder that takes
// no new files, an owner we may not give): the caller writes in place.
std::optional<Result<void>> replace_plain_file(SftpWork& work, std::string_view path, const Attributes& old,
                                               std::string_view contents) {
  // A rename would replace even a file that we may not write; refuse as the
  // direct write would.
  if (auto probe = open_file(work, path, LIBSSH2_FXF_WRITE, 0); !probe) return Result<void>(std::unexpected(probe.error()));
  const std::string temporary = temporary_beside(path);
  auto file = open_file(work, temporary, kCreateNew, kTemporaryMode);
  if (!file) {
    if (work.broken()) return Result<void>(std::unexpected(file.error()));
    return std::nullopt;
  }
  auto discard = [&](Result<void> why) -> Result<void> {
    (void)file->close();
    (void)remove_file(work, temporary);
    return why;
  };
  if (auto taken = take_over_attributes(work, *file, old, OwnerRule::Required); !taken) {
    if (work.broken()) return discard(taken);
    discard({});
    return std::nullopt;
  }
  if (auto written = write_all(work, *file, contents); !written) return discard(written);
  if (auto closed = file->close(); !closed) {
    (void)remove_file(work, temporary);
    return closed;
  }
  if (auto placed = rename_replacing(work, temporary, path); !placed) {
    (void)remove_file(work, temporary);
    return placed;
  }
  return Result<void>{};
}

}  // namespace

Result<std::string> read_remote_text(SftpWork& work, std::string_view path, std::uint64_t max_bytes) {
  auto attrs = stat_path(work, path, Follow::Links);
  if (!attrs) return std::unexpected(attrs.error());
  if (!is_regular(*attrs)) return fail(std::string(kOnlyRegularFilesText));
  auto file = open_file(work, path, LIBSSH2_FXF_READ, kNewFileMode);
  if (!file) return std::unexpected(file.error());
  const auto limit = static_cast<std::size_t>(std::min(max_bytes, kReadTextCapBytes));
  auto bytes = read_up_to(work, *file, limit, size_or_zero(*attrs));
  if (!bytes) return std::unexpected(bytes.error());
  return utf8_repair(std::move(*bytes));
}

Result<void> write_remote_text(SftpWork& work, std::string_view path, std::string_view contents) {
  auto old = stat_path(work, path, Follow::NoLinks);
  if (!old && work.broken()) return std::unexpected(old.error());
  if (old && is_regular(*old)) {
    if (auto replaced = replace_plain_file(work, path, *old, contents)) return *replaced;
  }
  return write_in_place(work, path, contents);
}

}  // namespace pelko_lib::sftp
