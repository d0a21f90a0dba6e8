#pragma once
// Include (and IdentityFile) arguments turned into paths, confined to the
// canonical ~/.ssh folder: no spelling, "..", or link leads outside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_config/scan.h"
#include "util/result.h"

namespace pelko_lib::ssh_config {

inline constexpr std::uint64_t kMaxIncludeDirEntries = 4096;

// The argument as a path relative to ~/.ssh, as its names (empty and "."
// components left out), or the reason it is refused. Pure text work: `home`
// and `ssh_dir` are compared, never looked up.
Result<std::vector<std::string>> resolve_include(const std::filesystem::path& home,
                                                 const std::filesystem::path& ssh_dir, std::string_view argument);

// The existing non-folder files that the argument names, canonical, in path
// order, each once; or the reason the whole argument is refused. Links that
// lead outside ~/.ssh are dropped with a warning in the scan; every folder
// entry a wildcard looks at counts against the import's entry limit.
Result<std::vector<std::filesystem::path>> expand_include_pattern(SshConfigScan& scan, std::string_view argument);

}  // namespace pelko_lib::ssh_config
