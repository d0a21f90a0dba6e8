#pragma once
// The jump-host bridge: the target of a profile with `jump` is reached over
// a direct TCP/IP channel of the jump host's own session, relayed by one
// bridge thread per hop through a connected socket pair (never a loopback
// listener that another local program could reach first). The jump host
// resolves the target's name. A bridge ends when the stream it returned is
// closed (the target session was released), when the channel ends, or on a
// failure on either side; it then frees the jump session.
#include <cstdint>
#include <optional>
#include <string>

#include "sessions/ssh_profile.h"
#include "sessions/ssh_questions.h"
#include "sessions/ssh_socket.h"
#include "util/result.h"

namespace pelko_lib::sessions {


// Connects to the jump host (asking through `context` when given), starts
// the bridge and returns the local end of the stream to the target. The jump
// host's own failure text is returned unchanged.
Result<Socket> open_jump_stream(const SshProfile& jump, const std::string& target_host, std::uint16_t target_port,
                                const std::optional<PromptContext>& context);

}  // namespace pelko_lib::sessions
