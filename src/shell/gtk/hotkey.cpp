// Global hot keys as X key grabs through keybinder.
#include <keybinder.h>

#include <map>
#include <memory>

#include "platform/hotkey.h"
#include "shell/gtk/gtk_shell.h"

namespace pelko_lib::shell {
namespace {

// Binds each accelerator to the shared pressed() callback and passes the caller's function as its
// data, so handlers_ must keep that function alive while the binding exists.
class KeybinderBackend : public platform::HotKeyBackend {
 public:
  Result<void> register_key(const std::string& accelerator, std::function<void()> on_press) override {
    // Keybinder gets the raw address, which stays the same when the unique_ptr moves into the map;
    // a failed bind frees the function on return.
    auto handler = std::make_unique<std::function<void()>>(std::move(on_press));
    if (!keybinder_bind(accelerator.c_str(), &KeybinderBackend::pressed, handler.get()))
      return fail("the key is taken by another program or cannot be grabbed");
    handlers_[accelerator] = std::move(handler);
    return {};
  }
  Result<void> unregister_key(const std::string& accelerator) override {
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return fail("not registered");
    // Unbinding comes first because the erase frees the function the binding points to.
    keybinder_unbind(accelerator.c_str(), &KeybinderBackend::pressed);
    handlers_.erase(it);
    return {};
  }

 private:
  static void pressed(const char*, void* data) {
    (*static_cast<std::function<void()>*>(data))(); }
  std::map<std::string, std::unique_ptr<std::function<void()>>> handlers_;  // main thread only
};

}  // namespace

void install_hotkey_backend() {
  // Must run before any key is bound.
  keybinder_init();
  platform::set_hotkey_backend(std::make_shared<KeybinderBackend>());
}

}  // namespace pelko_lib::shell
