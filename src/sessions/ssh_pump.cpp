/*
 * Relays bytes between a socket and an SSH channel, one round per call: up to one buffer from
 * socket to channel, then up to one back. Neither socket call blocks, and the session must be in
 * non-blocking mode so that libssh2 does not wait while the lock is held. Writes are retried until
 * every byte is taken or one fails.
 */
#include "sessions/ssh_pump.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace pelko_lib::sessions {
namespace {

constexpr auto kRetrySleep = std::chrono::milliseconds(2);

// Must differ from every real result, since libssh2 error codes and send's -1 pass through the
// same return value.
constexpr ssize_t kWouldBlock = -1000000;

// Writes every byte with `write` (which returns the count taken, 0 or a
// failure, or kWouldBlock), sleeping between attempts that would block.
template <class Write>
bool write_fully(const char* data, std::size_t size, Write write) {
  while (size > 0) {
    const ssize_t n = write(data, size);
    if (n == kWouldBlock) {
      std::this_thread::sleep_for(kRetrySleep);
      continue;
    }
    if (n <= 0) return false;
    // After a partial write of 600 out of 1000 bytes, the next attempt offers the remaining 400.
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool write_channel(SshChannel& channel, const char* data, std::size_t size) {
  return write_fully(data, size, [&](const char* d, std::size_t n) -> ssize_t {
    // Held for one attempt only, so other users of the session can run during the retry sleep.
    auto l = channel.session().lock();
    const ssize_t r = libssh2_channel_write(channel.raw(), d, n);
    return r == LIBSSH2_ERROR_EAGAIN ? kWouldBlock : r;
  });
}

bool send_socket(int socket, const char* data, std::size_t size) {
  return write_fully(data, size, [&](const char* d, std::size_t n) -> ssize_t {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    const ssize_t r = ::send(socket, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kWouldBlock : r;
  });
}

}  // namespace

PumpRound forward_pump(int socket, SshChannel& channel, std::span<char> to_channel, std::span<char> to_socket) {
  PumpRound round;
  bool socket_quiet = false;
  ssize_t got = ::recv(socket, to_channel.data(), to_channel.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    socket_quiet = true;
  } else if (got <= 0) {
    return round;  // end of stream or a failure
  } else if (!write_channel(channel, to_channel.data(), std::size_t(got))) {
    return round;
  }

  bool sent = false;
  ssize_t read;
  {
    auto l = channel.session().lock();
    read = libssh2_channel_read(channel.raw(), to_socket.data(), to_socket.size());
  }
  if (read > 0) {
    if (!send_socket(socket, to_socket.data(), std::size_t(read))) return round;
    sent = true;
  } else if (read < 0 && read != LIBSSH2_ERROR_EAGAIN) {
    return round;
  }

  bool eof;
  {
    auto l = channel.session().lock();
    // libssh2 reports no end while data is still queued for reading, so a large remainder gets
    // further rounds.
    eof = libssh2_channel_eof(channel.raw()) != 0;
  }
  round.proceed = !eof;
  round.idle = socket_quiet && !sent && !eof;
  return round;
}

}  // namespace pelko_lib::sessions
