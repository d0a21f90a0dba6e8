#pragma once
// Copies of whole folders, inside a held `SftpWork`: depth first, folders
// made on the destination side as the walk meets them, every file through
// the single-file transfers (temporary file, then into place), the token
// checked before each entry, the first failure ending the walk. Links are
// never walked as folders on either side, and a remote walk stops below 32
// levels. Names that a server sends are used only as one path component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/remote_ops.h"
#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr int kMaxDownloadDepth = 32;

// Why a name from a server listing cannot become a local file name ("/",
// NUL, empty, "." or ".."), or nothing when it can.
std::optional<std::string> unsafe_name_reason(std::string_view name);

// What the download walk does with one remote entry.
enum class EntryAction { Skip, Folder, File };
struct EntryPlan {
  EntryAction action = EntryAction::Skip;
  std::string message;  // Skip: why, for the log
};
// From the listing alone: names unfit for a local path are skipped; an
// entry listed as a folder is walked (after the caller's LSTAT shows it is
// no link); everything else is a file.
EntryPlan plan_entry(std::string_view folder, const RemoteEntry& entry);

// The walks; each returns the number of files transferred in full.
Result<std::uint32_t> upload_folder(SftpWork& work, const std::string& local, const std::string& remote,
                                    std::uint64_t token);
Result<std::uint32_t> download_folder(SftpWork& work, const std::string& remote, const std::string& local,
                                      std::uint64_t token);

}  // namespace pelko_lib::sftp
