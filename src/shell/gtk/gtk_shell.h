#pragma once
// Pieces of the GTK shell that live in their own files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace pelko_lib::shell {

class PluginRegistry;

// Makes global hot keys available once GTK is initialised.
void install_hotkey_backend();

// The window with this label, or null. Main thread only.
GtkWidget* find_window(std::string_view label);

// The last mouse button press on a page, which a window drag continues.
struct PressInfo {
  int button = 0;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};
PressInfo last_press();

void add_gtk_plugins(PluginRegistry& registry);

// What the page guard reports to the shell that owns the window.
struct PageGuardHooks {
  // A window event for the page ("pelko://drag-drop" and its kin).
  std::function<void(std::string_view name, const Json& payload)> emit;
  // The page's document was replaced (a reload) or its web process died.
  std::function<void()> page_replaced;
};

// Keeps `view` on documents of the page's own origin, never opens another
// webview, never shows the webview's context menu, and reports the page's
// replacement. With `native_drops`, drops of files and links from other
// programs are taken by the shell and reported as "pelko://drag-enter",
// "-over", "-drop" and "-leave"; drags inside the page stay HTML drag and
// drop. Main thread only; the guard lives as long as the view.
void guard_page(WebKitWebView* view, bool native_drops, PageGuardHooks hooks);

// A GVariant that owns its serialized form `data` (which must be in normal
// form for `type`: the webview reads it as it lies), as a full reference the
// caller drops after handing it on: the webview takes a reference of its own
// when it keeps a value, and never drops a floating one.
GVariant* owned_variant(const GVariantType* type, std::string data);

// Adds the shell's scripts, in order, to the top frame of documents of the
// page's own origin only: they carry the command key.
void add_page_scripts(WebKitUserContentManager* manager, const std::vector<std::string>& scripts);

// A dropped list larger than this is refused whole.
inline constexpr std::size_t kMaxDropListBytes = 8 * 1024 * 1024;

// A text/uri-list: local files as paths, every other address as it came.
struct DropList {
  std::vector<std::string> paths;
  std::vector<std::string> urls;
};
DropList read_uri_list(std::string_view text);

}  // namespace pelko_lib::shell
