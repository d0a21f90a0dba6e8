/*
 * Publishes one handle process-wide: the first caller copies it in, and readers get a copy, or
 * nullopt before that.
 */
#include "lib/app_handle_cell.h"

#include <atomic>
#include <mutex>

namespace pelko_lib::lib {
namespace {
std::once_flag g_once;
std::atomic<bool> g_set{false};
shell::AppHandle g_handle;
}  // namespace

void set_app_handle_cell(const shell::AppHandle& handle) {
  std::call_once(g_once, [&] {
    g_handle = handle;
    // Pairs with the reader's acquire load: whoever sees true also sees the finished copy.
    g_set.store(true, std::memory_order_release);
  });
}

std::optional<shell::AppHandle> app_handle_cell() {
  if (!g_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_handle;
}

Result<void> setup_hook(const shell::AppHandle& handle) {
  set_app_handle_cell(handle);
  return {};
}

}  // namespace pelko_lib::lib
