#pragma once
// Every script the shell places into the page, in order, before the page's
// own scripts: the bridge first, then the hooks that use it.
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib::shell {
// The bridge with this process's command key built in, and whether a GPU
// draws the page (the page's renderer follows it).
std::string bridge_script(const std::string& command_key, bool gpu = true);
std::vector<std::string> injected_scripts(const std::string& command_key, bool gpu = true);
// The relay that carries the bridge's messages to the core: it runs in a
// script world of its own, in the top frame only.
std::string_view relay_script();
}  // namespace pelko_lib::shell
