#pragma once
// One non-blocking relay round between a connected socket and an SSH
// channel, the building block of the jump-host bridge and the port
// forwards. The socket and the channel's session must be non-blocking.
#include <cstddef>
#include <span>

#include "sessions/ssh_session.h"

namespace pelko_lib::sessions {

inline constexpr std::size_t kPumpBufferBytes = 16384;

struct PumpRound {
  bool idle = false;      // nothing moved in either direction
  bool proceed = false;   // false once either side ended or failed
};

// Moves up to one buffer each way: socket -> channel, then channel ->
// socket. Writes are retried (2 ms apart) until every byte is taken, so
// nothing read is ever dropped. Never blocks otherwise.
PumpRound forward_pump(int socket, SshChannel& channel, std::span<char> to_channel, std::span<char> to_socket);

}  // namespace pelko_lib::sessions
