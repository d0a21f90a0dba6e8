#pragma once
// Pieces of the GTK shell that live in their own files.
#include <gtk/gtk.h>

#include <string_view>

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

}  // namespace pelko_lib::shell
