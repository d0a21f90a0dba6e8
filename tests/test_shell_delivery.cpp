// The page's deliveries through a real webview: each batch arrives whole as
// its call's argument, and the webview keeps none of them once called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/gtk/gtk_shell.h"
#include "shell/stream_batch.h"

using namespace pelko_lib::shell;

namespace {

constexpr std::size_t kBatchChars = 1024 * 1024;
constexpr int kDeliveries = 192;
// Kept batches would add kDeliveries MiB; allocator slack stays far below.
constexpr long kMaxGrowthKiB = kDeliveries * 1024 / 2;

long resident_kib() {
  long kib = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
  }
  return kib;
}

struct Call {
  GMainLoop* loop;
  double length = -1;
};

// Calls `batch.length` in the page with {batch: text}, as a delivery does.
double deliver(WebKitWebView* view, const std::string& text, GMainLoop* loop) {
  std::string args;
  begin_batch_arguments(args);
  args += text;
  end_batch_arguments(args);
  GVariant* v = owned_variant(G_VARIANT_TYPE_VARDICT, std::move(args));
  Call call{loop};
  webkit_web_view_call_async_javascript_function(
      view, "return batch.length;", -1, v, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value && jsc_value_is_number(value)) c->length = jsc_value_to_double(value);
        if (value) g_object_unref(value);
        g_main_loop_quit(c->loop);
      },
      &call);
  g_variant_unref(v);
  g_main_loop_run(loop);
  return call.length;
}

}  // namespace

TEST(Deliveries, ArriveWholeAndAreNotKept) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(view);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer l) {
                                      if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(l));
                                    }), loop);
  webkit_web_view_load_html(view, "<!doctype html><p>page</p>", nullptr);
  g_main_loop_run(loop);
  g_signal_handler_disconnect(view, handler);

  const std::string text = "[[0,\"e\",\"" + std::string(kBatchChars, 'a') + "\"]]";
  ASSERT_EQ(deliver(view, text, loop), double(text.size()));  // the first settles what the process holds
  const long before = resident_kib();
  for (int i = 0; i < kDeliveries; ++i) ASSERT_EQ(deliver(view, text, loop), double(text.size())) << i;
  EXPECT_LT(resident_kib() - before, kMaxGrowthKiB);

  g_main_loop_unref(loop);
  g_object_unref(view);
}
