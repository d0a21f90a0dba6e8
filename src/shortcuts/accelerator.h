#pragma once
// Accelerator texts such as "Shift + Alt + K": modifiers first, then exactly
// one main key, joined by "+", spaces allowed around each part.
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelko_lib::shortcuts {

struct Accelerator {
  bool shift = false, ctrl = false, alt = false, super = false;
  std::string key;  // the X key name, e.g. "k", "F5", "space"
  // GTK's form, as keybinder takes it: "<Shift><Alt>k".
  std::string gtk() const;
};

// Fails with the cause only (the caller adds "invalid hotkey ...").
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace pelko_lib::shortcuts
