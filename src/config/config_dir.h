#pragma once
// The configuration folder: {roaming application data}/pelko, that is
// $XDG_CONFIG_HOME/pelko or ~/.config/pelko. Looked up and created (with its
// parents; the folder itself 0700) on every call, so the first load after
// start-up creates it; an existing folder of ours that others may read is
// narrowed to 0700. Keeps nothing between calls; any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "util/result.h"

namespace pelko_lib::config {

inline constexpr const char* kNoConfigDirText = "no config dir";

Result<std::filesystem::path> config_dir();

// How old a temporary file of ours must be before start-up takes it for the
// leftover of an interrupted write rather than a write still under way (in
// another running copy of the program).
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the temporary files that interrupted writes of the configuration
// documents left in the folder: "{document}.tmp" and
// "{document}.{random}.tmp", regular files of ours at least
// kStaleTemporaryAge old. Run once at start-up, on the documents' lane,
// before any document command; a folder not yet made is not made here.
// Returns how many were removed.
Result<std::size_t> remove_stale_temporaries();

}  // namespace pelko_lib::config
