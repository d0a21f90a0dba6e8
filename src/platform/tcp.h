#pragma once
// TCP connects with a time limit, for probes and for transports.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace pelko_lib::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text() const;  // "1.2.3.4:22" or "[::1]:22"
};

// Resolves host and port; the failure is the resolver's own text.
Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

// Connects within `limit`; returns the connected descriptor (caller owns it).
// A timeout reads "connection timed out"; other failures the system's text.
Result<int> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds limit);

}  // namespace pelko_lib::platform
