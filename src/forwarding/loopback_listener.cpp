#include "forwarding/loopback_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/os_error.h"

namespace pelko_lib::forwarding {

Result<platform::UniqueFd> bind_loopback(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  // A port whose last connections linger in TIME_WAIT can be listened on
  // again at once; a port another program listens on still refuses.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0)
    return fail(os_error_text(errno));
  return fd;
}

Result<std::uint16_t> bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(os_error_text(errno));
  return ntohs(address.sin_port);
}

}  // namespace pelko_lib::forwarding
