#pragma once
// Copies of whole folders, inside a held `SftpWork`: depth first, folders
// made on the destination side as the walk meets them, every file through
// the single-file transfers (temporary file, then into place), the token
// checked before each entry and between the requests of each file, the
// first failure ending the walk. An upload walked on a pooled channel
// (`begin_shared`) keeps up to eight files on their way at once, each on a
// pooled channel of its own; a file's failure lets those already on their
// way finish and begins no other. Entries that are neither a plain file, a
// folder nor a link are skipped before they are opened, and so are remote
// names unfit for a local path; the result names them. Links are
// never walked as folders on either side, and a remote walk stops below 32
// levels. Names that a server sends are used only as one path component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string reason;   // Skip: why, in a few words ("a FIFO")
};
// From the listing alone: names unfit for a local path are skipped, and so
// are entries the listing shows as neither a plain file, a folder nor a link
// (a FIFO, a socket, a device: opening one could wait for ever); an entry
// listed as a folder is walked (after the caller's LSTAT shows it is no
// link); everything else is a file.
EntryPlan plan_entry(std::string_view folder, const RemoteEntry& entry);

// What a file type (the type bits of a mode) is, when it is not one a walk
// transfers ("a FIFO", "a socket", ...); nothing for a plain file, folder or
// link.
std::optional<std::string> special_kind(std::uint32_t type_bits);

// An entry a walk left out, by its path below the folder transferred.
struct SkippedItem {
  std::string path;
  std::string reason;
};
struct FolderResult {
  std::uint32_t count = 0;  // files transferred in full
  std::vector<SkippedItem> skipped;
};

// The walks.
Result<FolderResult> upload_folder(SftpWork& work, const std::string& local, const std::string& remote,
                                   std::uint64_t token);
Result<FolderResult> download_folder(SftpWork& work, const std::string& remote, const std::string& local,
                                     std::uint64_t token);

// True unless `folder` (which exists) tells names that differ only in
// letter case apart: it makes a file there and looks for it by its
// upper-case name. A folder it cannot write to counts as folding.
bool folds_case(const std::string& folder);

}  // namespace pelko_lib::sftp
