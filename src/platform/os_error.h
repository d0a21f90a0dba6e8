#pragma once
// The system's text for an errno value: "{message} (os error {errno})".
#include <string>

namespace pelko_lib::platform {
std::string os_error_text(int err);
}  // namespace pelko_lib::platform
