#pragma once
// The command `read_ssh_config`: the raw texts of ~/.ssh/config and of every
// file its Include lines reach inside ~/.ssh, for the page's host import.
// Nothing is interpreted beyond Include and IdentityFile, nothing outside
// ~/.ssh is read, and nothing is written. Each call keeps its own state, so
// calls may run on any thread.
#include "ssh_config/scan.h"
#include "util/result.h"

namespace pelko_lib::ssh_config {

inline constexpr std::size_t kMaxConfigFiles = 128;
// Files below the main one on any Include chain.
inline constexpr std::size_t kMaxIncludeDepth = 16;

Result<SshConfigImport> read_ssh_config();

}  // namespace pelko_lib::ssh_config
