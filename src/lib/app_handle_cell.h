#pragma once
// A process-wide cell set at most once, by the setup hook, with a clone of
// the application handle; the biometric prompt reads it to reach "main".
#include <optional>

#include "shell/app_handle.h"

namespace pelko_lib::lib {

// Stores `handle` unless the cell already holds one; the first value stays.
void set_app_handle_cell(const shell::AppHandle& handle);
std::optional<shell::AppHandle> app_handle_cell();

// The setup hook: keeps the handle in the cell; never fails.
Result<void> setup_hook(const shell::AppHandle& handle);

}  // namespace pelko_lib::lib
