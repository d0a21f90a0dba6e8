// The one system-wide key that shows or hides window "main".
#include <mutex>
#include <optional>

#include "lib/bridge.h"
#include "platform/hotkey.h"
#include "shortcuts/accelerator.h"
#include "util/utf8.h"

namespace pelko_lib::shortcuts {
namespace {

std::mutex g_mutex;
// Set only after a successful registration, so a stored text has already been parsed once.
std::optional<std::string> g_current;  // the accelerator registered now, as received

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

Result<Json> set_global_hotkey(const shell::AppHandle& app, const std::optional<std::string>& accelerator) {
  auto backend = platform::hotkey_backend();
  {
    std::lock_guard lock(g_mutex);
    std::optional<std::string> old;
    // The old key is given up before the new text is looked at, so a blank, invalid or refused
    // accelerator leaves none recorded.
    old.swap(g_current);
    // Parsing the stored text again yields the same gtk() string that the key was registered
    // under.
    if (old && backend)
      if (auto parsed = parse_accelerator(*old)) (void)backend->unregister_key(parsed->gtk());
  }
  // A missing or blank accelerator means no hotkey, and succeeds even without a backend.
  if (!accelerator || blank(*accelerator)) return Json();
  auto parsed = parse_accelerator(*accelerator);
  if (!parsed) return fail("invalid hotkey \"" + echo_prefix(*accelerator) + "\": " + parsed.error());
  if (!backend) return fail("could not register hotkey: global shortcuts are not available on this display");
  // The callback outlives this call, so it holds its own copy of the handle.
  auto registered = backend->register_key(parsed->gtk(), [app] { app.toggle_window_visible("main"); });
  if (!registered) return fail("could not register hotkey: " + registered.error());
  std::lock_guard lock(g_mutex);
  g_current = *accelerator;
  return Json();
}

const lib::BodyRegistration body{"set_global_hotkey", [](const lib::Call& c) {
  return set_global_hotkey(c.app, c.args.opt<std::string>("accelerator"));
}};

}  // namespace
}  // namespace pelko_lib::shortcuts
