#pragma once
// The relay thread of one port forward. From its start it alone owns the
// forward's SSH session and listener: it accepts connections (or, for a
// remote forward, the server's forwarded channels), opens a channel for
// each, carries them with the socket-channel pump, and reports through
// `forward-status`. Between steps it waits on its sockets, the session's
// socket and the stop signal, never on a clock; it ends when the stop
// signal is set (or a remote listen is refused), closing everything.
#include <cstdint>
#include <string>
#include <variant>

#include "forwarding/stop_signal.h"
#include "platform/unique_fd.h"
#include "sessions/ssh_session.h"
#include "shell/app_handle.h"

namespace pelko_lib::forwarding {

// A local forward carries each accepted connection to this target.
struct LocalTarget {
  std::string remote_host;
  std::uint16_t remote_port = 0;
};
// A remote forward asks the server to listen on `remote_port` and carries
// each forwarded connection to local_host:local_port.
struct RemoteTarget {
  std::string local_host;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
};
// A dynamic forward asks each client (SOCKS4/4a/5, HTTP CONNECT).
struct ProxyTargets {};

struct RelayStart {
  shell::AppHandle app;
  std::uint32_t id = 0;
  StopSignalPtr stop;
  sessions::SshSessionPtr session;  // authenticated, blocking
  platform::UniqueFd listener;      // local and dynamic: bound, listening
  std::variant<LocalTarget, RemoteTarget, ProxyTargets> kind;
};

// How long a channel open may take before the client is given up
// (about 2000 attempts 3 ms apart), a proxy client's whole handshake may
// take from its accept (bytes that trickle in do not extend it), and a
// remote forward's local connect may take.
inline constexpr std::chrono::milliseconds kChannelOpenLimit{6000};
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};
inline constexpr std::chrono::milliseconds kLocalConnectLimit{10000};
// Proxy clients of one forward still in their handshake; a further one
// closes the oldest, so clients that stall cannot keep a real one out.
inline constexpr std::size_t kPendingHandshakeLimit = 64;
// The most a stopping relay waits for the server per call (closing
// channels, cancelling a remote listen).
inline constexpr std::chrono::milliseconds kShutdownCallLimit{2000};

// The thread body; returns once "closed" (or a remote listen's "error")
// has been emitted and everything is released.
void run_forward_relay(RelayStart start);

// Emits `forward-status` {id, state, message}; a remote forward's
// "listening" also carries `port`, the port the server listens on. A
// failure to emit is ignored.
void emit_forward_status(const shell::AppHandle& app, std::uint32_t id, std::string_view state,
                         const std::optional<std::string>& message, std::optional<std::uint16_t> port = {});

}  // namespace pelko_lib::forwarding
