/*
 * Relays loopback TCP connections at a limited pace. An accepting thread connects each client to
 * the target and starts two pump threads, one per direction, each keeping its own time, so the
 * rate applies to each direction of each connection. While pumps run, relayed sockets are only
 * shut down; the destructor closes them after joining the threads, so no pump can touch a
 * descriptor number that has been reused.
 */
#include "support/throttle_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pelko_test {
namespace {

using Clock = std::chrono::steady_clock;

// A twentieth of a second's worth per read keeps the pace even.
constexpr int kSlicesPerSecond = 20;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace

ThrottleProxy::ThrottleProxy(std::uint16_t target, std::size_t bytes_per_second)
    : target_(target), rate_(std::max<std::size_t>(bytes_per_second, kSlicesPerSecond)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleProxy::~ThrottleProxy() {
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down wakes threads blocked in accept or recv, which then leave their loops and can
    // be joined.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first because it adds to `pumps_`; afterwards the list is final.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  for (int fd : sockets_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void ThrottleProxy::accept_loop() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 && errno == EINTR) continue;
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The destructor may have gone through `sockets_` before this pair was added. In that case the
    // pair is shut down here and no pumps start, but it stays listed so that the destructor closes
    // it.
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    if (stopping_) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      return;
    }
    pumps_.emplace_back([this, client, server] { pump(client, server); });
    pumps_.emplace_back([this, client, server] { pump(server, client); });
  }
}

// One direction: a slice at a time, each sent no earlier than the rate
// allows for everything before it.
void ThrottleProxy::pump(int from, int to) {
  // At 131072 bytes per second a slice is 6553 bytes. The constructor raises the rate to at least
  // 20, which gives one byte.
  std::vector<char> slice(std::max<std::size_t>(1, rate_ / kSlicesPerSecond));
  // An idle link saves up nothing: the pace starts again from now.
  auto next = Clock::now();
  for (;;) {
    ssize_t n = ::recv(from, slice.data(), slice.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    next = std::max(next, Clock::now());
    if (n <= 0 || !send_all(to, slice.data(), std::size_t(n))) break;
    // A full slice of 6553 bytes at 131072 per second adds about 50 ms. The time spent sending
    // counts towards it, since `next` was fixed before the send.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate_)));
    std::this_thread::sleep_until(next);
  }
  // The other direction ends with this one, as when a link goes down.
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace pelko_test
