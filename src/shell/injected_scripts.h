#pragma once
// Every script the shell places into the page, in order, before the page's
// own scripts: the bridge first, then the hooks that use it.
#include <string>
#include <vector>

namespace pelko_lib::shell {
std::vector<std::string> injected_scripts(const std::string& command_key);
}  // namespace pelko_lib::shell
