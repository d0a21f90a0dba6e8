#pragma once
// Socket pieces under every SSH connection beyond the platform's TCP
// connect: the descriptor owner, the socket pair of a jump bridge and the
// small options the connect and the relays set.
#include <utility>

#include "platform/tcp.h"
#include "platform/unique_fd.h"
#include "util/result.h"

namespace pelko_lib::sessions {

using Socket = platform::UniqueFd;

// Two connected stream sockets (close-on-exec), for an in-process bridge.
Result<std::pair<Socket, Socket>> socket_pair();

// Best effort; false when the option could not be set.
bool set_no_delay(int fd);
bool set_non_blocking(int fd, bool on);

}  // namespace pelko_lib::sessions
