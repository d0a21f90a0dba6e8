#pragma once
// Every script the shell places into the page, in order, before the page's
// own scripts: the bridge first, then the hooks that use it.
#include <string>
#include <vector>

namespace pelko_lib::shell {
// The bridge with this process's command key built in.
std::string bridge_script(const std::string& command_key);
std::vector<std::string> injected_scripts(const std::string& command_key);
}  // namespace pelko_lib::shell
