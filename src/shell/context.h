#pragma once
// The configuration the program is built with: identity, the one window,
// the page's content-security policy and the update service settings.
// Built once at start-up on its own thread and never changed.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace pelko_lib::shell {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true;
  bool decorations = true;
  bool shadow = true;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;
  std::string csp;            // without the shell's own script hashes
  std::string service_origin; // the maker's web service
  Json updater;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32, 4 bytes a pixel
  int icon_size = 32;
};

Context build_generated_context();

// The default window icon, drawn in code: a dark rounded square with an
// orange initial above a small white prompt sign.
std::vector<std::uint8_t> default_icon_rgba();

}  // namespace pelko_lib::shell
