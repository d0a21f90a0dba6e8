#pragma once
// System-wide hot keys. The window shell installs the backend (an X key
// grab through keybinder); register and unregister run on the main thread.
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace pelko_lib::platform {

class HotKeyBackend {
 public:
  virtual ~HotKeyBackend() = default;
  // `accelerator` in GTK's form ("<Shift><Alt>k"). `on_press` runs on the
  // main thread for each press.
  virtual Result<void> register_key(const std::string& accelerator, std::function<void()> on_press) = 0;
  virtual Result<void> unregister_key(const std::string& accelerator) = 0;
};

void set_hotkey_backend(std::shared_ptr<HotKeyBackend> backend);
std::shared_ptr<HotKeyBackend> hotkey_backend();

}  // namespace pelko_lib::platform
