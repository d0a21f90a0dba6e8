#pragma once
// The configuration folder: {roaming application data}/pelko, that is
// $XDG_CONFIG_HOME/pelko or ~/.config/pelko. Looked up and created (with its
// parents; the folder itself 0700) on every call, so the first load after
// start-up creates it. Keeps nothing between calls; any thread.
#include <filesystem>

#include "util/result.h"

namespace pelko_lib::config {

inline constexpr const char* kNoConfigDirText = "no config dir";

Result<std::filesystem::path> config_dir();

}  // namespace pelko_lib::config
