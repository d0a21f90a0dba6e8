#pragma once
// Local terminal sessions: a program on a pseudo terminal of ours, with a
// reader thread that streams its output and a control thread that carries
// input, resizes and the close request to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::transports {

struct LocalSessionRequest {
  std::uint16_t cols = 80, rows = 24;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> argv;
  std::optional<bool> persistent;
  std::optional<std::string> tmux_name;
};

// Starts the session and returns its id. Runs on the caller's thread.
Result<std::uint32_t> create_local_session(const shell::AppHandle& app, const LocalSessionRequest& request);

// ASCII letters, digits, "-" and "_" kept, every other character one "_",
// at most 128 characters; never empty and never beginning with "-".
std::string sanitize_tmux_name(std::string_view name);

// The line a persistent shell is given as its first input.
std::string tmux_attach_line(std::string_view clean_name);

}  // namespace pelko_lib::transports
