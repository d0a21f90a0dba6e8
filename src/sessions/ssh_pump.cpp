#include "sessions/ssh_pump.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace pelko_lib::sessions {
namespace {

constexpr auto kRetrySleep = std::chrono::milliseconds(2);

bool write_channel(SshChannel& channel, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n;
    {
      auto l = channel.session().lock();
      n = libssh2_channel_write(channel.raw(), data, size);
    }
    if (n == LIBSSH2_ERROR_EAGAIN) {
      std::this_thread::sleep_for(kRetrySleep);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool send_socket(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      std::this_thread::sleep_for(kRetrySleep);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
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
    eof = libssh2_channel_eof(channel.raw()) != 0;
  }
  round.proceed = !eof;
  round.idle = socket_quiet && !sent && !eof;
  return round;
}

}  // namespace pelko_lib::sessions
