#pragma once
// The shell's built-in command sets ("plugin:{set}|{command}") and the one
// permission grant that decides which of them the page of window "main"
// may call. Handlers answer through the resolver, at once or later (a
// dialog answers when the person has chosen).
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::shell {

struct PluginCall {
  std::string name;  // full name as sent
  std::string set;
  std::string command;
  const Json& args;
  AppHandle app;
  std::function<void(Result<Json>)> resolve;
};

using PluginHandler = std::function<void(const PluginCall&)>;

// True when the grant allows `full_name` for window "main" and local content.
bool plugin_allowed(std::string_view full_name);
std::size_t plugin_grant_size();

class PluginRegistry {
 public:
  // Registers the handler of one built-in command ("window", "minimize").
  void add(std::string set, std::string command, PluginHandler handler);
  // Checks the grant, then runs the handler; every call is answered once.
  void invoke(const std::string& full_name, const Json& args, const AppHandle& app,
              std::function<void(Result<Json>)> resolve) const;

 private:
  std::map<std::pair<std::string, std::string>, PluginHandler> handlers_;
};

// The handlers that need no window: events, app information, paths, the
// link opener with its scope, and process exit and restart.
void add_core_plugins(PluginRegistry& registry, const std::string& version, const std::string& name,
                      const std::string& identifier);

// The opener's link scope: mailto:, tel:, http:// and https:// addresses.
bool url_in_link_scope(std::string_view url);

// Typed reads of plugin arguments, failing as the command bridge does:
// "invalid args `{key}` for command `{command}`: {cause}".
Result<std::optional<std::string>> plugin_text(const PluginCall& call, const Json& from, const char* key, bool required);
Result<std::optional<bool>> plugin_bool(const PluginCall& call, const Json& from, const char* key);

}  // namespace pelko_lib::shell
