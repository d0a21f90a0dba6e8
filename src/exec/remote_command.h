#pragma once
// Command lines of command runs on SSH hosts, in POSIX shell syntax (words
// quoted by util/shell_quote.h), and the environment file a remote run
// stages on the host. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/ssh_profile.h"
#include "util/shell_quote.h"

namespace pelko_lib::exec {

using pelko_lib::build_remote_command;
using pelko_lib::shell_quote;

// The elements joined by single blanks.
std::string join_args(const std::vector<std::string>& args);

// The command line of a remote run: sources the staged environment file
// (when there is one) before the working-folder change and the command.
std::string remote_run_command(const std::optional<std::string>& staged_path, const std::string& cwd,
                               const std::vector<std::string>& argv);
// The staged environment file: one export line per entry, sorted by name,
// then the line that removes the file itself.
std::string staged_env_content(const std::unordered_map<std::string, std::string>& env, const std::string& path);

// What decides whether an idle session may serve another run: host, port,
// user, auth, key and certificate paths, and the jump chain; never secrets.
std::string profile_key(const sessions::SshProfile& profile);

}  // namespace pelko_lib::exec
