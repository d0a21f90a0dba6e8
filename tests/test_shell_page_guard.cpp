// Where the page's webview may go, what a dropped list reports, and which
// documents get the shell's scripts, in a real webview.
#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.h"
#include "shell/navigation.h"

using namespace pelko_lib::shell;

TEST(Navigation, OnlyOwnDocumentsLoadAndClickedWebLinksGoToTheBrowser) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool clicked, new_window;
    V verdict;
  } cases[] = {
      {"pelko://localhost/index.html", false, false, V::Load},
      {"pelko://localhost/", true, false, V::Load},
      {"pelko://localhost/", false, true, V::Refuse},
      {"pelko://localhost.evil/", false, false, V::Refuse},
      {"pelko://localhost@evil/", false, false, V::Refuse},
      {"pelko://other/", false, false, V::Refuse},
      {"http://127.0.0.1:8080/", false, false, V::Refuse},
      {"http://127.0.0.1:8080/", true, false, V::OpenExternally},
      {"https://example.com/a?b#c", true, true, V::OpenExternally},
      {"https://example.com/", false, true, V::Refuse},
      {"mailto:someone@example.com", true, false, V::Refuse},
      {"file:///etc/passwd", true, false, V::Refuse},
      {"data:text/html,<p>x</p>", false, false, V::Refuse},
      {"javascript:alert(1)", true, false, V::Refuse},
      {"blob:pelko://localhost/1234", false, false, V::Refuse},
      {"about:blank", false, false, V::Refuse},
      {"about:srcdoc", false, false, V::Load},
      {"", false, false, V::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_verdict({c.uri, c.clicked, c.new_window}), c.verdict) << c.uri;
  EXPECT_EQ(external_address("HTTPS://Example.COM/a b"), "https://example.com/a%20b");
}

TEST(Drops, UriListGivesLocalPathsAndOtherAddresses) {
  DropList list = read_uri_list(
      "# dragged from a file manager\r\n"
      "file:///tmp/a%20b/%C3%BC.txt\r\n"
      "file://localhost/etc/hosts\n"
      "\r\n"
      "https://example.com/page\r\n"
      "file://otherhost/share/x\r\n"
      "not a uri\r\n"
      "file:///last");
  EXPECT_EQ(list.paths, (std::vector<std::string>{"/tmp/a b/ü.txt", "/etc/hosts", "/last"}));
  EXPECT_EQ(list.urls,
            (std::vector<std::string>{"https://example.com/page", "file://otherhost/share/x", "not a uri"}));
  EXPECT_TRUE(read_uri_list("").paths.empty());
  DropList nul = read_uri_list(std::string("file:///a\0b\r\nfile:///c\r\n", 22));
  EXPECT_EQ(nul.paths, (std::vector<std::string>{"/c"}));
  EXPECT_TRUE(nul.urls.empty());
}

namespace {

// Loads `html` as a document at `base` and reports whether the shell's
// scripts ran in it.
bool scripts_ran_at(const char* base) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_page_scripts(manager, {"window.shellScriptRan = true;"});
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_ref_sink(view);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer l) {
                                      if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(l));
                                    }), loop);
  webkit_web_view_load_html(view, "<!doctype html><p>page</p>", base);
  g_main_loop_run(loop);
  g_signal_handler_disconnect(view, handler);
  struct Answer {
    GMainLoop* loop;
    bool ran = false;
  } answer{loop};
  const char* probe = "window.shellScriptRan === true";
  webkit_web_view_evaluate_javascript(
      view, probe, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        a->ran = value && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        g_main_loop_quit(a->loop);
      },
      &answer);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(view);
  return answer.ran;
}

}  // namespace

TEST(PageScripts, OnlyDocumentsOfTheOwnOriginGetThem) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  EXPECT_TRUE(scripts_ran_at("pelko://localhost/index.html"));
  EXPECT_TRUE(scripts_ran_at("pelko://localhost/"));
  for (const char* foreign : {"http://127.0.0.1:8080/", "https://localhost/", "file:///tmp/", "pelko://other/",
                              "pelko://localhost.evil/"})
    EXPECT_FALSE(scripts_ran_at(foreign)) << foreign;
  EXPECT_FALSE(scripts_ran_at(nullptr)) << "about:blank";
}
