#pragma once
// Telnet sessions: a TCP connection whose reader runs the negotiation byte
// machine, answers the server, reports the window size and streams the data.
#include <cstdint>
#include <string>

#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::transports {

// Connects (blocking, on the caller's thread) and starts the session; its id.
Result<std::uint32_t> create_telnet_session(const shell::AppHandle& app, const std::string& host, std::uint16_t port,
                                            std::uint16_t cols, std::uint16_t rows);

}  // namespace pelko_lib::transports
