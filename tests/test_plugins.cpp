// The permission grant over the shell's built-in commands.
#include <gtest/gtest.h>

#include <set>

#include "shell/plugins.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::TestApp;

namespace {

// Runs one command and hands back its answer. The callback writes to locals captured by reference,
// so the command has to answer before invoke returns. A command that stays silent leaves
// "unanswered" and a count of 0, and one that answers twice gives 2; both fail the count check.
Result<Json> call(const shell::PluginRegistry& r, const TestApp& app, const std::string& name, Json args = Json::object()) {
  Result<Json> answer = fail("unanswered");
  int answers = 0;
  r.invoke(name, args, app.handle, [&](Result<Json> a) {
    answer = std::move(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1) << name;
  return answer;
}

// The size pins the whole grant, so a command added or dropped fails here even when neither sample
// list names it.
TEST(Grant, AllowsExactlyItsCommandsForTheMainWindow) {
  EXPECT_EQ(shell::plugin_grant_size(), 130u);
  for (const char* name : {"plugin:window|toggle_maximize", "plugin:window|close", "plugin:window|internal_toggle_maximize",
                           "plugin:clipboard-manager|read_text", "plugin:global-shortcut|register",
                           "plugin:opener|open_url", "plugin:app|version", "plugin:notification|permission_state",
                           "plugin:updater|download_and_install", "plugin:process|restart", "plugin:path|resolve_directory",
                           "plugin:event|listen", "plugin:resources|close"})
    EXPECT_TRUE(shell::plugin_allowed(name)) << name;
  // Near misses of granted names: a sibling command, another letter case, a trailing space, a bare
  // name without the plugin prefix. Together they hold the lookup to an exact match of the full
  // string.
  for (const char* name : {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|show", "plugin:window|hide",
                           "plugin:window|set_focus", "plugin:window|set_size", "plugin:window|set_effects",
                           "plugin:window|create", "plugin:webview|create_webview_window",
                           "plugin:clipboard-manager|read_image", "plugin:clipboard-manager|write_html",
                           "plugin:clipboard-manager|clear", "plugin:global-shortcut|register_all",
                           "plugin:global-shortcut|unregister_all", "plugin:opener|open_path", "plugin:app|app_show",
                           "plugin:app|set_app_theme", "plugin:fs|read_file", "plugin:Window|close", "plugin:window|close ",
                           "load_settings"})
    EXPECT_FALSE(shell::plugin_allowed(name)) << name;
}

// Two refusals must stay apart: a name outside the grant gets the ACL text, while plugin:tray|new
// gets past that check and is answered as not supported.
TEST(Grant, RefusesOutsideTheGrantAndSaysWhatIsNotSupported) {
  TestApp app;
  shell::PluginRegistry r;
  shell::add_core_plugins(r, "0.43.16", "pelko", "com.tuvo.pelko");
  EXPECT_EQ(call(r, app, "plugin:window|maximize").error(), "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(call(r, app, "plugin:fs|read_file").error(), "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(call(r, app, "plugin:tray|new").error(), "plugin:tray|new is not supported by this program");
  EXPECT_EQ(call(r, app, "plugin:app|version").value(), Json("0.43.16"));
  EXPECT_EQ(call(r, app, "plugin:path|resolve_directory", {{"directory", 3}}).error(),
            "unknown directory: only the temporary folder (12) is available");
  EXPECT_EQ(call(r, app, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  // A value of the wrong type fails while the arguments are decoded, so the text names the
  // argument and the command instead of the link scope.
  EXPECT_EQ(call(r, app, "plugin:opener|open_url", {{"url", 5}}).error(),
            "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call(r, app, "plugin:event|listen", {{"event", "bad name"}}).error(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // The target may be left out. Both calls succeed, and the later listener gets the higher id.
  auto first = call(r, app, "plugin:event|listen", {{"event", "session-output"}, {"target", {{"kind", "Any"}}}});
  auto second = call(r, app, "plugin:event|listen", {{"event", "session-output"}});
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->get<int>(), second->get<int>());
  // What a page emits reaches the host as an event with its payload unchanged.
  ASSERT_TRUE(call(r, app, "plugin:event|emit", {{"event", "menu:about"}, {"payload", {{"a", 1}}}}).has_value());
  auto ev = app.host->wait_event([](auto& e) { return e.name == "menu:about"; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, Json({{"a", 1}}));
}

TEST(Grant, LinkScope) {
  for (const char* ok : {"https://example.com", "http://x", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(shell::url_in_link_scope(ok)) << ok;
  for (const char* no : {"file:///x", "ftp://x", "javascript:x", "HTTPS://x", "https:x", ""})
    EXPECT_FALSE(shell::url_in_link_scope(no)) << no;
}

}  // namespace
