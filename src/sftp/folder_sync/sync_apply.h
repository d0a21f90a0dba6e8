#pragma once
// One item of a previewed folder-sync plan, carried out only while both
// sides are still what the preview saw: checked before anything is written
// and again just before a copy is put in place; a copy goes through a
// temporary file beside its target, a new file is never put over something
// that appeared meanwhile, and folders, links and special files are never
// deleted or replaced. Runs inside a held `SftpWork`.
#include <optional>
#include <string>

#include "sftp/folder_sync/sync_paths.h"
#include "sftp/sftp_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::sftp {

struct ApplyRequest {
  std::string local_root;
  std::string remote_root;
  std::string path;
  std::string action;     // "upload", "download", "delete"
  std::string direction;  // "push", "pull"
  std::optional<SyncEntry> source;
  std::optional<SyncEntry> destination;
};
Result<ApplyRequest> parse_apply_request(const Json& value);

// "SFTP_SYNC_CONFLICT:{current}:{expected}:{message}" (times in ms, 0 absent).
std::string sync_conflict(std::uint64_t current, std::uint64_t expected, std::string_view message);

Result<void> apply_sync_item(SftpWork& work, const ApplyRequest& request);

}  // namespace pelko_lib::sftp
