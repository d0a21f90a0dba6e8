#pragma once
// The session interface of the line transports (Telnet, serial): one reader
// thread owns the connection, reads with the transport's own short wait
// (only while the page keeps up), emits what arrived, then takes every queued
// command without waiting, and ends with one `session-exit`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/session_events.h"
#include "shell/app_handle.h"

namespace pelko_lib::transports {

// The end of a session with its `session-exit` message (none: null).
struct SessionEnd {
  std::optional<std::string> message;
};

class PolledTransport {
 public:
  virtual ~PolledTransport() = default;
  // Waits at most the transport's poll period. The bytes for the page
  // (possibly none, when the transport consumed all that came), or the end.
  virtual std::expected<std::string_view, SessionEnd> read() = 0;
  // How long a read waits when nothing comes; also the reader's wait while
  // the page is behind, so commands are taken as often then.
  virtual std::chrono::milliseconds poll_period() const = 0;
  // When the reader stops reading for the page. Not reading slows the peer
  // where the link has flow control of its own.
  virtual FlowMarks flow_marks() const { return kTerminalFlowMarks; }
  // Writes the user's bytes unchanged; a failure ends the session.
  virtual std::expected<void, SessionEnd> write(std::string_view bytes) = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

// The reader's body; returns once `session-exit` has been emitted and then
// releases the transport.
void run_polled_session(shell::AppHandle app, sessions::SessionLink link, std::unique_ptr<PolledTransport> transport);

// Registers a session that streams at once (no start signal) and starts its
// reader thread on `transport`. Returns `id`.
std::uint32_t start_polled_session(const shell::AppHandle& app, std::uint32_t id,
                                   std::unique_ptr<PolledTransport> transport);

}  // namespace pelko_lib::transports
