/*
 * Assembles the fixed start-up configuration and paints the default icon. The service origin feeds
 * both the page's connect-src rule and the update endpoint, so one build definition moves them
 * together.
 */
#include "shell/context.h"

#include <cmath>

#ifndef PELKO_SERVICE_ORIGIN
// Paths are appended directly, so an origin set by the build needs no trailing slash.
#define PELKO_SERVICE_ORIGIN "https://pelko.app"
#endif
#ifndef PELKO_UPDATE_PUBKEY
#define PELKO_UPDATE_PUBKEY ""
#endif

namespace pelko_lib::shell {

Context build_generated_context() {
  Context c;
  c.product_name = "pelko";
  c.version = "0.43.16";
  c.identifier = "com.tuvo.pelko";
  c.description = "pelko \u2014 a customizable terminal + SSH client";
  c.service_origin = PELKO_SERVICE_ORIGIN;

  WindowConfig main;
  // The GTK shell delivers batches to the window with this label.
  main.label = "main";
  main.url = "index.html";
  main.title = "pelko";
  main.width = 1280;
  main.height = 820;
  main.min_width = 700;
  main.min_height = 400;
  main.decorations = false;
  c.windows.push_back(main);

  // The app builder searches for the literal "script-src 'self'" and inserts the injected scripts'
  // hashes after it; reword that part and they are left out.
  c.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
          "font-src 'self' data:; connect-src 'self' " +
          c.service_origin +
          // A sync endpoint of the user's own may be plain http on this
          // machine only; the page refuses any other http endpoint itself.
          " http://127.0.0.1:* http://localhost:* http://[::1]:*"
          "; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-src 'none'";
  c.updater = {{"endpoints", Json::array({c.service_origin + "/download/latest.json"})},
               {"pubkey", PELKO_UPDATE_PUBKEY},
               {"windows", {{"installMode", "passive"}}}};
  c.icon_rgba = default_icon_rgba();
  return c;
}

std::vector<std::uint8_t> default_icon_rgba() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  auto set = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Rows run top to bottom, four bytes a pixel: (10, 6) starts at (6 * 32 + 10) * 4 = 808.
    // Pixels never set stay fully transparent.
    auto* p = &px[(y * n + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // rounded square, corner radius 6
      int cx = std::clamp(x, 6, n - 7), cy = std::clamp(y, 6, n - 7);
      // Distance is measured to the nearest point of the inner square 6 to 25. (0, 0) is about 8.5
      // from (6, 6) and stays clear; (2, 2) is about 5.7 away and is painted.
      if (std::hypot(x - cx, y - cy) <= 6.0) set(x, y, 0x1c, 0x1f, 0x26);
    }
  // "P" in orange
  for (int y = 6; y < 20; ++y) set(10, y, 0xff, 0x8a, 0x1f), set(11, y, 0xff, 0x8a, 0x1f);
  for (int x = 12; x < 19; ++x)
    for (int y : {6, 7, 12, 13}) set(x, y, 0xff, 0x8a, 0x1f);
  for (int y = 8; y < 12; ++y) set(19, y, 0xff, 0x8a, 0x1f), set(20, y, 0xff, 0x8a, 0x1f);
  // ">_" in white
  for (int i = 0; i < 3; ++i) set(9 + i, 22 + i, 255, 255, 255), set(9 + i, 26 - i, 255, 255, 255);
  // Row 26 is also where the lower stroke of the ">" begins, so both signs share a baseline.
  for (int x = 14; x < 21; ++x) set(x, 26, 255, 255, 255);
  return px;
}

}  // namespace pelko_lib::shell
