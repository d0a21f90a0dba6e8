/*
 * Decides which built-in commands the page may call, routes each call to its handler and supplies
 * the handlers that need no window system. A call enters through invoke, which checks the full
 * name against a fixed grant, splits it into set and command, and looks up the handler registered
 * for that pair. The handler checks its arguments with the shared readers and answers through the
 * call's resolver, either at once or later. Registration therefore has to come before the first
 * call that needs it, and registering a command does not grant it.
 */
#include "shell/plugins.h"

#include <atomic>
#include <cstdlib>
#include <set>

#include "lib/args.h"
#include "platform/open_url.h"

namespace pelko_lib::shell {
namespace {

// The effective grant: every built-in command the page of window "main" may
// call. Nothing is denied and no command carries a scope of its own.
const std::set<std::string, std::less<>>& allowed() {
  // Built on the first call and shared after that. The transparent comparison lets a string_view
  // be looked up without making a string of it.
  static const std::set<std::string, std::less<>> names = [] {
    // Being listed here does not mean that a handler exists: a granted command without one gets
    // the "not supported" answer from invoke, not the ACL refusal.
    const std::map<std::string, std::vector<std::string>> by_set = {
        {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                 "remove_listener", "supports_multiple_windows"}},
        {"clipboard-manager", {"read_text", "write_text"}},
        {"dialog", {"message", "save", "open"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                  "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                  "is_checked", "set_checked", "set_icon"}},
        {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                          "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                          "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
                          "permission_state"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                  "set_show_menu_on_left_click"}},
        {"updater", {"check", "download", "install", "download_and_install"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                    "internal_toggle_maximize", "close", "destroy", "minimize", "set_title", "start_dragging",
                    "toggle_maximize"}},
    };
    std::set<std::string, std::less<>> out;
    // Joins the two levels into full names as the page sends them: "dialog" and "open" become
    // "plugin:dialog|open".
    for (auto& [set, commands] : by_set)
      for (auto& c : commands) out.insert("plugin:" + set + "|" + c);
    return out;
  }();
  return names;
}

// Gives argument errors one common form: the key, the command's full name, then the cause.
std::string wrap(const PluginCall& call, const char* key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + cause;
}

bool glob_prefix(std::string_view url, std::string_view prefix) { return url.starts_with(prefix); }

}  // namespace

bool plugin_allowed(std::string_view full_name) { return allowed().contains(full_name); }
std::size_t plugin_grant_size() { return allowed().size(); }

bool url_in_link_scope(std::string_view url) {
  // The patterns "mailto:*", "tel:*", "http://*", "https://*".
  return glob_prefix(url, "mailto:") || glob_prefix(url, "tel:") || glob_prefix(url, "http://") ||
         glob_prefix(url, "https://");
}

// Reads a text argument with three outcomes: an error, a text, or success with nothing in it. The
// last comes only when the key is optional and is absent or null. Callers test the outer result
// first; after a success with `required` set, the inner value is there and may be used without a
// test.
Result<std::optional<std::string>> plugin_text(const PluginCall& call, const Json& from, const char* key,
                                               bool required) {
  auto it = from.is_object() ? from.find(key) : from.end();
  if (!from.is_object() || it == from.end() || it->is_null()) {
    // When the key is required, a missing one and an explicit null are both refused but worded
    // differently: the null is reported as a wrong type below.
    if (required && (!from.is_object() || it == from.end()))
      return fail(wrap(call, key, "command " + call.command + " missing required key " + key));
    if (required) return fail(wrap(call, key, lib::invalid_type(Json(), "a string")));
    return std::optional<std::string>();
  }
  if (!it->is_string()) return fail(wrap(call, key, lib::invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

// The boolean counterpart of plugin_text, without a required form: absent and null both give an
// empty value. Nothing is converted, so 1 or "true" is an error.
Result<std::optional<bool>> plugin_bool(const PluginCall& call, const Json& from, const char* key) {
  auto it = from.is_object() ? from.find(key) : from.end();
  if (!from.is_object() || it == from.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return fail(wrap(call, key, lib::invalid_type(*it, "a boolean")));
  return std::optional<bool>(it->get<bool>());
}

void PluginRegistry::add(std::string set, std::string command, PluginHandler handler) {
  // A later handler for the same set and command replaces the earlier one.
  handlers_[{std::move(set), std::move(command)}] = std::move(handler);
}

// Every path that stops before the handler answers the call itself, so the page is not left
// waiting. The grant is checked first, which means that a command with a handler but no grant is
// still refused.
void PluginRegistry::invoke(const std::string& full, const Json& args, const AppHandle& app,
                            std::function<void(Result<Json>)> resolve) const {
  if (!plugin_allowed(full)) {
    resolve(fail("Command " + full + " not allowed by ACL"));
    return;
  }
  auto bar = full.find('|');
  // The grant holds only names of the form "plugin:set|command", so after the check above the
  // prefix and the bar are known to be there. For "plugin:window|close" the bar is at 13: the 6
  // characters from 7 are "window", and the rest after the bar is "close".
  std::string set = full.substr(7, bar - 7), command = full.substr(bar + 1);
  auto it = handlers_.find({set, command});
  if (it == handlers_.end()) {
    resolve(fail(full + " is not supported by this program"));
    return;
  }
  // Handlers call find on their arguments without testing the type, so anything that is not an
  // object is replaced by this empty one.
  static const Json kEmpty = Json::object();
  PluginCall call{full, set, command, args.is_object() ? args : kEmpty, app, std::move(resolve)};
  try {
    // The resolver has been moved into `call` by now, so the catch below has to answer through
    // `call` and not through the parameter. It covers only what is thrown before the handler
    // returns, not work that it started elsewhere.
    it->second(call);
  } catch (const std::exception& e) {
    call.resolve(fail(full + " failed: " + e.what()));
  }
}

// Registers the commands that need no window. The name, version and identifier are copied into the
// handlers, so the caller's strings need not outlive this call.
void add_core_plugins(PluginRegistry& r, const std::string& version, const std::string& name,
                      const std::string& identifier) {
  r.add("app", "version", [version](const PluginCall& c) { c.resolve(Json(version)); });
  r.add("app", "name", [name](const PluginCall& c) { c.resolve(Json(name)); });
  r.add("app", "identifier", [identifier](const PluginCall& c) { c.resolve(Json(identifier)); });
  r.add("app", "shell_version", [version](const PluginCall& c) { c.resolve(Json(version)); });
  r.add("app", "supports_multiple_windows", [](const PluginCall& c) { c.resolve(Json(false)); });

  // Ids start at 1, because the counter is raised before it is used. It is static, so the handler
  // reaches it without a capture and ids do not repeat across registries, and atomic, so that
  // concurrent calls get different ids.
  static std::atomic<std::uint32_t> next_listener{0};
  r.add("event", "listen", [](const PluginCall& c) {
    auto event = plugin_text(c, c.args, "event", true);
    if (!event) return c.resolve(fail(event.error()));
    if (!is_valid_event_name(**event))
      return c.resolve(fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    c.resolve(Json(++next_listener));
  });
  r.add("event", "unlisten", [](const PluginCall& c) { c.resolve(Json()); });
  auto emit = [](const PluginCall& c) {
    auto event = plugin_text(c, c.args, "event", true);
    if (!event) return c.resolve(fail(event.error()));
    // The test comes first because indexing the const arguments by a missing key is undefined. An
    // event sent without a payload carries null.
    Json payload = c.args.contains("payload") ? c.args["payload"] : Json();
    auto sent = c.app.emit(**event, payload);
    c.resolve(sent ? Result<Json>(Json()) : fail(sent.error()));
  };
  r.add("event", "emit", emit);
  // Both names share one handler, which reads only the event and its payload.
  r.add("event", "emit_to", emit);

  r.add("path", "resolve_directory", [](const PluginCall& c) {
    auto it = c.args.find("directory");
    // Only an unsigned JSON number passes: "12" as a string or 12.0 as a float is refused like any
    // other folder.
    if (it == c.args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != 12)
      return c.resolve(fail("unknown directory: only the temporary folder (12) is available"));
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only as an absolute path; unset, empty or relative, it gives way to "/tmp".
    c.resolve(Json(std::string(tmp && *tmp == '/' ? tmp : "/tmp")));
  });

  r.add("opener", "open_url", [](const PluginCall& c) {
    auto url = plugin_text(c, c.args, "url", true);
    if (!url) return c.resolve(fail(url.error()));
    if (!url_in_link_scope(**url)) return c.resolve(fail("Not allowed to open url " + **url));
    auto opened = platform::open_url(**url);
    c.resolve(opened ? Result<Json>(Json()) : fail(opened.error()));
  });

  r.add("process", "restart", [](const PluginCall& c) {
    c.app.restart();
    c.resolve(Json());
  });
  r.add("process", "exit", [](const PluginCall& c) {
    int code = 0;
    // A missing code, or one that is not an integer, does not stop the exit; the program then ends
    // with 0.
    if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer()) code = it->get<int>();
    c.app.exit(code);
    c.resolve(Json());
  });
}

}  // namespace pelko_lib::shell
