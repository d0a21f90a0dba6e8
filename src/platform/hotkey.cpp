/*
 * Holds one shared backend under a mutex; callers receive their own reference, so replacing it
 * cannot destroy one still in use.
 */
#include "platform/hotkey.h"

#include <mutex>

namespace pelko_lib::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<HotKeyBackend> g_backend;
}  // namespace

void set_hotkey_backend(std::shared_ptr<HotKeyBackend> backend) {
  std::lock_guard lock(g_mutex);
  g_backend = std::move(backend);
}

std::shared_ptr<HotKeyBackend> hotkey_backend() {
  std::lock_guard lock(g_mutex);
  return g_backend;
}

}  // namespace pelko_lib::platform
