/*
 * Carries bytes both ways between a local socket and an SSH channel. Each pump() runs four steps
 * in a fixed order, socket to buffer to channel, then channel to buffer to socket. A side is read
 * only while its buffer is empty, so a slow receiver holds back its sender. The end of one side is
 * passed on once its buffer has drained, while the other direction may go on. The caller pumps
 * again while bytes move or channel_ready() is true, and otherwise polls what add_waits() asks
 * for, as pump_until_end() does.
 */
#include "forwarding/socket_pump.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/file_io.h"
#include "sessions/ssh_socket.h"
#include "util/os_error.h"

namespace pelko_lib::forwarding {
namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// EAGAIN counts as a failure, so the socket must be blocking for a full send buffer to be waited
// out. MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE. After a failure part of
// the bytes may already have been sent.
Result<void> socket_write_all(int socket, std::string_view bytes) {
  constexpr std::size_t kMaxSendBytes = 2147483647;
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), std::min(bytes.size(), kMaxSendBytes), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail(std::string(platform::kWriteWholeBufferText));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// True means poll reported something on fd, errors and hang-ups included, so the caller still has
// to check the outcome.
bool wait_ready(int fd, short events, const StopSignal* stop, std::chrono::milliseconds limit) {
  // Without a stop descriptor the flag is looked at every few milliseconds.
  constexpr std::chrono::milliseconds kFlagLook{5};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop && stop->is_set()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const bool can_wake = stop && stop->fd() >= 0;
    const int wait = int(!stop || can_wake ? left.count() : std::min(left, kFlagLook).count());
    // The time left is cut to whole milliseconds; the extra one keeps the last fraction from
    // turning into a busy loop of zero waits. poll ignores the second entry when its descriptor is
    // -1.
    const int rc = ::poll(fds, 2, wait + 1);
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && fds[0].revents) return true;
  }
}

// The first bytes need no path of their own: they go out before anything read, because the fill
// steps leave a buffer alone until it is empty.
ChannelPump::ChannelPump(platform::UniqueFd socket, std::unique_ptr<sessions::SshChannel> channel,
                         const StopSignal* stop, std::string to_socket_first, std::string to_channel_first)
    : socket_(std::move(socket)), channel_(std::move(channel)), stop_(stop) {
  sessions::set_non_blocking(socket_.get(), true);
  to_socket_.bytes = std::move(to_socket_first);
  to_channel_.bytes = std::move(to_channel_first);
}

ChannelPump::~ChannelPump() {
  socket_.reset();
  if (channel_) close_step(*channel_, stop_);
}

// Leaves channel_ null, so the destructor skips the close and the caller takes that over. pump()
// must not be called afterwards.
std::unique_ptr<sessions::SshChannel> ChannelPump::take_channel() {
  socket_.reset();
  return std::move(channel_);
}

// False means the close would block and has to be tried again; true covers a failed close as well
// as a finished one.
bool close_step(sessions::SshChannel& channel, const StopSignal* stop) {
  return ssh_call(channel.session(), stop, [&] { return libssh2_channel_close(channel.raw()); }) !=
         LIBSSH2_ERROR_EAGAIN;
}

bool ChannelPump::fill_from_socket(bool& moved) {
  if (socket_ended_ || !to_channel_.empty()) return true;
  to_channel_.bytes.resize(kPumpBufferBytes);
  to_channel_.begin = 0;
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), to_channel_.bytes.data(), kPumpBufferBytes, MSG_DONTWAIT);
    if (n > 0) {
      to_channel_.bytes.resize(std::size_t(n));
      moved = true;
      return true;
    }
    to_channel_.bytes.clear();
    if (n == 0 || errno == ESHUTDOWN) {
      socket_ended_ = true;
      moved = true;
      return true;
    }
    if (errno == EINTR) continue;
    return would_block(errno);
  }
}

bool ChannelPump::drain_to_channel(bool& moved) {
  while (!to_channel_.empty()) {
    const auto rest = to_channel_.pending();
    const ssize_t n = ssh_call(channel_->session(), stop_,
                               [&] { return libssh2_channel_write_ex(channel_->raw(), 0, rest.data(), rest.size()); });
    // begin stays put and nothing refills a buffer with bytes pending, so the next attempt offers
    // the same bytes again, as libssh2 expects after EAGAIN.
    if (n == LIBSSH2_ERROR_EAGAIN) return true;  // the window is full
    if (n <= 0) return false;
    to_channel_.begin += std::size_t(n);
    moved = true;
  }
  // Reached only with the buffer empty, so the EOF cannot overtake data. eof_sent_ stays false on
  // EAGAIN, and the next pump() tries again.
  if (socket_ended_ && !eof_sent_) {
    const int rc = ssh_call(channel_->session(), stop_, [&] { return libssh2_channel_send_eof(channel_->raw()); });
    if (rc == LIBSSH2_ERROR_EAGAIN) return true;
    if (rc != 0) return false;
    eof_sent_ = true;
    moved = true;
  }
  return true;
}

bool ChannelPump::fill_from_channel(bool& moved) {
  if (channel_ended_ || !to_socket_.empty()) return true;
  to_socket_.bytes.resize(kPumpBufferBytes);
  to_socket_.begin = 0;
  const ssize_t n = ssh_call(channel_->session(), stop_, [&] {
    return libssh2_channel_read_ex(channel_->raw(), 0, to_socket_.bytes.data(), kPumpBufferBytes);
  });
  if (n > 0) {
    to_socket_.bytes.resize(std::size_t(n));
    moved = true;
    return true;
  }
  to_socket_.bytes.clear();
  if (n == LIBSSH2_ERROR_EAGAIN) return true;
  if (n < 0) return false;
  // A read of nothing into a buffer means the server's EOF (or close): the
  // queue before it has already been delivered.
  channel_ended_ = true;
  moved = true;
  return true;
}

bool ChannelPump::drain_to_socket(bool& moved) {
  while (!to_socket_.empty()) {
    const auto rest = to_socket_.pending();
    const ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return would_block(errno);
    if (n == 0) return false;
    to_socket_.begin += std::size_t(n);
    moved = true;
  }
  // Only the write side is shut, after the last pending byte, so a client that is still sending
  // can go on.
  if (channel_ended_ && !socket_shut_) {
    ::shutdown(socket_.get(), SHUT_WR);
    socket_shut_ = true;
    moved = true;
  }
  return true;
}

PumpProgress ChannelPump::pump() {
  PumpProgress p;
  if (!fill_from_socket(p.moved) || !drain_to_channel(p.moved) || !fill_from_channel(p.moved) ||
      !drain_to_socket(p.moved)) {
    p.alive = false;
    return p;
  }
  if (socket_shut_) {
    if (eof_sent_) {
      p.alive = false;  // both directions have ended
      return p;
    }
    // The server's side ended; once it has closed the channel nothing the
    // socket still sends can be taken.
    const int rc =
        ssh_call(channel_->session(), stop_, [&] { return libssh2_channel_wait_closed(channel_->raw()); });
    if (rc != LIBSSH2_ERROR_EAGAIN) p.alive = false;
  }
  return p;
}

void ChannelPump::add_waits(std::vector<pollfd>& fds, bool& session_read) const {
  short events = 0;
  if (!socket_ended_ && to_channel_.empty()) events |= POLLIN;
  if (!to_socket_.empty()) events |= POLLOUT;
  // With no events wanted the socket is left out, because poll reports a hang-up even then and
  // would return at once again and again.
  if (events) fds.push_back(pollfd{socket_.get(), events, 0});
  // Window updates and the channel's close arrive as packets from the server, so waiting for room
  // to send also means waiting to read. The flag is only ever set here, so one flag can serve
  // several pumps.
  if ((!channel_ended_ && to_socket_.empty()) || !to_channel_.empty() || (socket_ended_ && !eof_sent_) ||
      (socket_shut_ && !eof_sent_))
    session_read = true;
}

// libssh2 may have taken this channel's packets off the session's socket during another call. poll
// would not report those, so the queue and the window are asked directly.
bool ChannelPump::channel_ready() const {
  auto l = channel_->session().lock();
  if (!channel_ended_ && to_socket_.empty()) {
    unsigned long avail = 0;
    libssh2_channel_window_read_ex(channel_->raw(), &avail, nullptr);
    if (avail > 0 || libssh2_channel_eof(channel_->raw())) return true;
  }
  return !to_channel_.empty() && libssh2_channel_window_write_ex(channel_->raw(), nullptr) > 0;
}

void pump_until_end(ChannelPump& pump, sessions::SshSession& session) {
  std::vector<pollfd> fds;
  for (;;) {
    const PumpProgress p = pump.pump();
    if (!p.alive) return;
    if (p.moved || pump.channel_ready()) continue;
    fds.clear();
    bool session_read = false;
    pump.add_waits(fds, session_read);
    if (session_read) fds.push_back(pollfd{session.socket(), POLLIN, 0});
    // The wait is bounded, so the pump gets another try even when no descriptor wakes it.
    if (::poll(fds.data(), fds.size(), int(kIdleWaitLimit.count())) < 0 && errno != EINTR) return;
  }
}

}  // namespace pelko_lib::forwarding
