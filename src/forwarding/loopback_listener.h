#pragma once
// Listening sockets on 127.0.0.1 only, never inherited by child processes,
// shared by the port forwards and the webhook capture.
#include <cstdint>

#include "platform/unique_fd.h"
#include "util/result.h"

namespace pelko_lib::forwarding {

inline constexpr int kListenBacklog = 128;

// A blocking listener on 127.0.0.1:`port` (0: the system chooses). Fails
// with the system's text.
Result<platform::UniqueFd> bind_loopback(std::uint16_t port);

// The port a listener is bound to, or the system's text.
Result<std::uint16_t> bound_port(int listener);

}  // namespace pelko_lib::forwarding
