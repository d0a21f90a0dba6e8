#pragma once
// Quoting for a POSIX shell on the far side of an SSH "exec" request.
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib {

// The text in single quotes, each single quote inside written as '\''; the
// empty text becomes ''.
std::string shell_quote(std::string_view text);

// Every argument quoted, joined with single spaces; with a non-empty `cwd`,
// "cd -- {quoted cwd} && {that}".
std::string build_remote_command(std::string_view cwd, const std::vector<std::string>& argv);

}  // namespace pelko_lib
