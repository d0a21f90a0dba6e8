#pragma once
// Moving one remote entry onto a name that may already exist. SFTP version 3
// (all libssh2 speaks) has no replacing rename: an OpenSSH server refuses a
// RENAME onto an existing name. So a replace is: the existing entry is
// renamed aside, the new one renamed into place, the old one removed; when
// the second rename fails the old entry is put back. Every replace of a
// remote file (renames, text writes, uploads, editor saves) goes through
// here. Runs inside a held `SftpWork`.
#include <string>
#include <string_view>

#include "sftp/remote_ops.h"
#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr std::string_view kNoRemoteParentText = "Remote file has no parent directory";

// ".pelko-sync-{uuid}.tmp" in the folder of `target`.
std::string temporary_beside(std::string_view target);
// The same for a target named by the caller, trailing "/" ignored: "Remote
// file has no parent directory" when it names no file ("", "/").
Result<std::string> temporary_for_target(std::string_view target);

enum class OwnerRule { Required, BestEffort };

// Gives the freshly made file `file` the permission bits of `old` and, when
// it differs, its owner. An owner the server will not give fails the call
// under `Required` and is let be under `BestEffort`.
Result<void> take_over_attributes(SftpWork& work, const SftpHandle& file, const Attributes& old, OwnerRule rule);

// RENAME `from` to `to`; when the server refuses because `to` exists, and
// neither is a folder, `to` is replaced as above. A failure is the first
// refusal that mattered, and leaves both names as they were (or, should even
// putting the old entry back fail, says where it was kept).
Result<void> rename_replacing(SftpWork& work, std::string_view from, std::string_view to);

}  // namespace pelko_lib::sftp
