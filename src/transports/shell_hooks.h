#pragma once
// The working-folder report (OSC 7) of local bash and zsh shells, added
// without touching the user's start-up files: bash gets an rc file of ours
// that loads ~/.bashrc first, zsh a ZDOTDIR of ours whose .zshenv hands the
// user's own ZDOTDIR back. The files live in a private folder of ours.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko_lib::transports {

struct ShellHook {
  std::vector<std::string> args;                            // after the program
  std::vector<std::pair<std::string, std::string>> env;     // set for the shell
};

// The hook for `program` when it is bash or zsh and the hook files could be
// put in place; nothing otherwise (the shell then starts as it would anyway).
std::optional<ShellHook> shell_hook_for(const std::string& program);

}  // namespace pelko_lib::transports
