#pragma once
// SSH shell sessions: a pseudo terminal on the server running the login
// shell (in tmux for a persistent profile) or one command line, driven by one
// polling reader thread that owns the connection and the channel.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/ssh_profile.h"
#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::transports {

struct SshSessionRequest {
  sessions::SshProfile profile;
  std::uint16_t cols = 80, rows = 24;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> cwd;
};

// Connects (blocking, asking the person through `app` when needed), starts
// the remote side and the reader; the new session's id.
Result<std::uint32_t> create_ssh_session(const shell::AppHandle& app, const SshSessionRequest& request);

// "pelko-{user}-{host}-{port}-{8 hex digits}": the same for the same
// destination, so a persistent shell finds its tmux session again.
std::string ssh_tmux_session_name(const sessions::SshProfile& profile);

}  // namespace pelko_lib::transports
