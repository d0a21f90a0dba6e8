/*
 * Wraps the socket system calls, reporting failure as an error text from `errno` or as a plain
 * false.
 */
#include "sessions/ssh_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/os_error.h"

namespace pelko_lib::sessions {

Result<std::pair<Socket, Socket>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(os_error_text(errno));
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

bool set_no_delay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool set_non_blocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // `F_SETFL` replaces the whole set of status flags, so the current ones are read first and only
  // the one bit changes.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace pelko_lib::sessions
