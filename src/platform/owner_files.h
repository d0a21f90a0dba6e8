#pragma once
// Upkeep of the current user's own folders: narrowing a folder that others
// may read, and removing files that an interrupted write left behind.
// Stateless; any thread. Paths holding NUL are refused before any system call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/os_error.h"

namespace pelko_lib::platform {

// Takes every group and other permission away (mode 0700) from the folder
// at `path` (following a link to it) when the current user owns it and any
// such permission is set. A folder of another owner is left as it is.
OsResult<void> narrow_own_folder(const std::filesystem::path& path);

// Removes each member of `folder` whose name `is_ours` accepts and that is
// a regular file (never a link), owned by the current user and last changed
// at least `min_age` ago, so that a write still under way elsewhere keeps
// its file. Returns how many were removed; a member that cannot be removed
// is left and does not stop the others.
OsResult<std::size_t> remove_stale_files(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view)>& is_ours,
                                         std::chrono::seconds min_age);

}  // namespace pelko_lib::platform
