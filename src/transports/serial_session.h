#pragma once
// Serial sessions: bytes pass unchanged both ways between a serial port and
// the page; the terminal size has no meaning on a line and is ignored.
#include <cstdint>
#include <string>

#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::transports {

// The device a port name stands for: a name that begins with "/" is a path
// already, any other is taken under /dev/ ("ttyUSB0" is /dev/ttyUSB0).
std::string serial_device_path(const std::string& port);

// Opens the port (blocking, on the caller's thread) and starts the session.
Result<std::uint32_t> create_serial_session(const shell::AppHandle& app, const std::string& port, std::uint32_t baud);

}  // namespace pelko_lib::transports
