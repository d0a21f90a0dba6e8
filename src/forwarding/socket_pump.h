#pragma once
// The socket-channel pump: carries one connected socket over one SSH
// channel in both directions, one bounded step at a time, never blocking on
// an empty or a full side. Used by the port forwards and the jump-host
// bridge; the caller waits on the descriptors the pump names between steps.
//
// Half-closes travel: the socket's end of stream becomes the channel's EOF
// (the server's answer keeps coming), the channel's EOF becomes a shutdown
// of the socket's sending side. The connection ends when both directions
// have ended, when the server closed the channel, or on a failure.
//
// Each direction holds at most one buffer, so a peer that stops reading
// stops only its own connection: the pump stops reading the other side
// (the socket's receive window, the channel's window then hold the sender).
//
// Not thread-safe: the thread that owns the channel's session calls it.
// Every libssh2 call takes the session's lock for that call.
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "forwarding/stop_signal.h"
#include "platform/unique_fd.h"
#include "sessions/ssh_session.h"
#include "util/result.h"

namespace pelko_lib::forwarding {

// One buffer each way per connection. 64 KiB rather than one SSH packet:
// a read gathers several packets, so a bulk stream takes a quarter of the
// passes (measured: about 10% more throughput than 16 KiB; 256 KiB was
// slower again, about 0.5 of OpenSSH's stream against 0.73).
inline constexpr std::size_t kPumpBufferBytes = 65536;
// How long a half-sent SSH packet may wait for the server to read before
// the call gives up (the session's own limit on a blocking call).
inline constexpr std::chrono::milliseconds kSessionSendLimit = sessions::kSshCallLimit;
// What `ssh_call` returns when it gave up waiting (stop or time limit).
inline constexpr int kGaveUp = LIBSSH2_ERROR_TIMEOUT;

// Sends every byte (MSG_NOSIGNAL). A send that takes no byte fails with
// "failed to write whole buffer"; any send error, would-block included, is
// returned at once as its system text.
Result<void> socket_write_all(int socket, std::string_view bytes);

// Waits until `fd` is ready for `events` or `stop` is set, at most `limit`.
// True when ready.
bool wait_ready(int fd, short events, const StopSignal* stop, std::chrono::milliseconds limit);

// Runs `op` (a libssh2 call on `session`) under the session's lock. When it
// meets EAGAIN while libssh2 holds a half-sent packet, that same call must
// come next, before any other call on the session: it waits for the
// session's socket to take more and calls again (until `stop` or
// kSessionSendLimit, then kGaveUp). Other EAGAINs are returned.
template <class Op>
auto ssh_call(sessions::SshSession& session, const StopSignal* stop, Op op) -> decltype(op()) {
  for (;;) {
    decltype(op()) result;
    int directions;
    int error;
    {
      auto l = session.lock();
      result = op();
      error = libssh2_session_last_errno(session.raw());
      directions = libssh2_session_block_directions(session.raw());
    }
    const bool again = [&] {
      if constexpr (std::is_pointer_v<decltype(result)>) return result == nullptr && error == LIBSSH2_ERROR_EAGAIN;
      else return result == LIBSSH2_ERROR_EAGAIN;
    }();
    if (!again || !(directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)) return result;
    if (!wait_ready(session.socket(), POLLOUT, stop, kSessionSendLimit)) {
      if constexpr (std::is_pointer_v<decltype(result)>) return nullptr;
      else return kGaveUp;
    }
  }
}

struct PumpProgress {
  bool alive = true;   // false: the connection has ended; close it
  bool moved = false;  // some byte or end-of-stream went through
};

class ChannelPump {
 public:
  // `socket` is made non-blocking. `to_socket_first` is sent to the socket
  // before anything from the channel (a proxy's reply); `to_channel_first`
  // goes to the channel before anything more is read from the socket (bytes
  // a proxy client sent after its request).
  ChannelPump(platform::UniqueFd socket, std::unique_ptr<sessions::SshChannel> channel, const StopSignal* stop,
              std::string to_socket_first = {}, std::string to_channel_first = {});
  // Closes the socket; sends the channel's close and frees it.
  ~ChannelPump();
  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  // Closes the socket now and hands over the channel, for an owner that
  // finishes the channel's close without waiting (`close_step`).
  std::unique_ptr<sessions::SshChannel> take_channel();

  // One step each way; never waits except while libssh2 finishes a
  // half-sent packet (`ssh_call`).
  PumpProgress pump();

  // What to wait on before the next step: the socket's events are added to
  // `fds`; `session_read` is set when a step would read from the session.
  void add_waits(std::vector<pollfd>& fds, bool& session_read) const;
  // True when libssh2 already holds what the next step can take (data read
  // off the session for this channel, its EOF, window for pending bytes),
  // so waiting on the session's socket would miss it.
  bool channel_ready() const;
  int socket() const { return socket_.get(); }

 private:
  struct Buffer {
    std::string bytes;
    std::size_t begin = 0;
    bool empty() const { return begin >= bytes.size(); }
    std::string_view pending() const { return std::string_view(bytes).substr(begin); }
  };
  bool fill_from_socket(bool& moved);
  bool drain_to_channel(bool& moved);
  bool fill_from_channel(bool& moved);
  bool drain_to_socket(bool& moved);
  platform::UniqueFd socket_;
  std::unique_ptr<sessions::SshChannel> channel_;
  const StopSignal* stop_;
  Buffer to_channel_, to_socket_;
  bool socket_ended_ = false;     // the socket's peer shut its sending side
  bool eof_sent_ = false;         // ... and the channel was told so
  bool channel_ended_ = false;    // the server sent EOF and all its data went out
  bool socket_shut_ = false;      // ... and the socket's sending side was shut
};

// One non-blocking attempt to finish a channel's close; true once done (or
// failed), when the channel can be freed without waiting.
bool close_step(sessions::SshChannel& channel, const StopSignal* stop);

// The longest a relay sleeps in one wait even when nothing can wake it: a
// safety net, never the pace of the relay.
inline constexpr std::chrono::milliseconds kIdleWaitLimit{1000};

// Carries one connection until it ends (a bridge with nothing else to
// serve): pumps, and waits on the socket and the session between steps.
void pump_until_end(ChannelPump& pump, sessions::SshSession& session);

}  // namespace pelko_lib::forwarding
