#pragma once
// The one way the system opens an SSH connection. Every feature that talks
// SSH (terminal sessions, command runs, SFTP, forwards, remote desktops) gets
// its own session from here and owns it; sessions are never shared between
// features.
//
//   auto session = sessions::ssh_connect(profile, sessions::PromptContext{c.app});
//   if (!session) return fail(session.error());
//   auto l = (*session)->lock();
//   LIBSSH2_CHANNEL* ch = libssh2_channel_open_session((*session)->raw());
//
// The call blocks (resolution, TCP or jump-host bridge, handshake, host key,
// authentication, and the person's answers when a context is given): run it
// on the blocking pool or a plain thread, never on the main thread.
#include <optional>

#include "sessions/ssh_profile.h"
#include "sessions/ssh_questions.h"
#include "sessions/ssh_session.h"
#include "util/result.h"

namespace pelko_lib::sessions {

inline constexpr int kMaxAddressesTried = 4;
inline constexpr std::chrono::seconds kTcpConnectLimit{10};
inline constexpr int kKeepaliveIntervalSeconds = 30;

// An authenticated session in blocking mode with a 15,000 ms limit on
// blocking calls and keepalives every 30 s that want no answer (the library
// sends one from a blocking wait once due, or when asked). With a context,
// questions may be asked (the limit is 180,000 ms meanwhile) and the
// context is passed to every jump host.
// Failure: the one line the page shows ("connect {addr}: {why}",
// "handshake: {why}", the host-key and authentication texts, ...).
Result<SshSessionPtr> ssh_connect(const SshProfile& profile,
                                  const std::optional<PromptContext>& context = std::nullopt);

}  // namespace pelko_lib::sessions
