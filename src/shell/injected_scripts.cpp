/*
 * Puts together the scripts for the page, filling the command key and the GPU flag into the
 * bridge's text; the others are passed on unchanged.
 */
#include "shell/injected_scripts.h"

#include "shell/page_scripts.h"

namespace pelko_lib::shell {

std::string bridge_script(const std::string& command_key, bool gpu) {
  std::string s(page_script_bridge);
  // The placeholder must be in the script: if find fails, replace throws std::out_of_range.
  s.replace(s.find("@KEY@"), 5, command_key);
  s.replace(s.find("@GPU@"), 5, gpu ? "true" : "false");
  return s;
}

std::string_view relay_script() { return page_script_relay; }

std::vector<std::string> injected_scripts(const std::string& command_key, bool gpu) {
  return {bridge_script(command_key, gpu), std::string(page_script_drag_region), std::string(page_script_link_hook),
          std::string(page_script_alert_hook), std::string(page_script_notification)};
}

}  // namespace pelko_lib::shell
