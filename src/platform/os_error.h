#pragma once
// The system's text for an errno value: "{message} (os error {errno})".
// One implementation for the whole core lives in util/os_error.h.
#include "util/os_error.h"

namespace pelko_lib::platform {
using pelko_lib::os_error_text;
}  // namespace pelko_lib::platform
