#pragma once
// The relay of one remote desktop: a plain thread that owns the desktop's SSH
// session and its direct-tcpip channel after the open, moves the server's
// bytes to the page as `rd-data` events and the page's queued input to the
// channel, and reports its start and its one end as `rd-status`. It stops
// reading while too much of its output is unacknowledged by the page (see
// FlowGate), but keeps moving input and watching its stop flag. With nothing
// to move it waits on the session's socket and its wake together. Nothing else
// touches the session; every libssh2 call is made under the session's lock,
// taken for that call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "remote_desktop/remote_desktop_state.h"
#include "sessions/ssh_session.h"
#include "shell/app_handle.h"

namespace pelko_lib::remote_desktop {

inline constexpr std::size_t kReadBufferBytes = 32768;
// The longest wait: a wake that never comes costs no more than this.
inline constexpr std::chrono::milliseconds kWaitLimit{1000};
// Without a wake descriptor input and acknowledgements are looked for
// between waits this short.
inline constexpr std::chrono::milliseconds kWakelessStep{4};
// How long the final close and the session's end may wait for a server
// that no longer answers.
inline constexpr std::chrono::milliseconds kCloseLimit{1000};

struct RelayStart {
  shell::AppHandle app;
  std::uint32_t id;
  std::unique_ptr<sessions::SshChannel> channel;  // its session in non-blocking mode
  Receiver<InputChunk> input;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FlowGate> flow;
  std::shared_ptr<RelayWake> wake;
};

// The relay thread's body; returns once the relay has ended and reported it.
void run_desktop_relay(RelayStart start);

// The `rd-status` payload: {"id", "message", "state"}.
Json rd_status(std::uint32_t id, const char* state, const char* message);

}  // namespace pelko_lib::remote_desktop
