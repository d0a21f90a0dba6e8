/*
 * Resolves a host and port to socket addresses, connects to one address within a time limit, and
 * formats addresses as text. Each SocketAddress from resolve carries the raw address and its
 * length, which connect_with_timeout passes to the kernel unchanged. It tries a single address per
 * call, and the caller must close the descriptor it returns.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace pelko_lib::platform {

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  // Brackets keep the port apart from the address's own colons: ::1 with port 80 gives [::1]:80.
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) return fail("host contains a NUL character");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // EAI_SYSTEM means the real cause is in errno; other codes have their own texts.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    SocketAddress a;
    // Copied because freeaddrinfo below releases the list's addresses.
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

Result<int> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
  int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  auto close_with = [fd](std::string text) {
    close(fd);
    return fail(std::move(text));
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0) {
    if (errno != EINPROGRESS) return close_with(os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, int(limit.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return close_with("connection timed out");
    if (rc < 0) return close_with(os_error_text(errno));
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also ends the poll, so only SO_ERROR tells success (0) from failure.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return close_with(os_error_text(err));
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace pelko_lib::platform
