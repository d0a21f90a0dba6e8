#pragma once
// Opens an address with the desktop's default handler (xdg-open here). The
// call returns once the handler has been started; only a failure to start
// it is reported.
#include <string>

#include "util/result.h"

namespace pelko_lib::platform {
Result<void> open_url(const std::string& url);
}  // namespace pelko_lib::platform
