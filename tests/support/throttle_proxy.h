#pragma once
// A slow link on loopback: a TCP relay on 127.0.0.1 in front of a server on
// 127.0.0.1:target that carries at most `bytes_per_second` in each
// direction. It reads in small slices and waits out each slice's time
// before the next, so what the relay holds is one slice per direction; the
// rest waits in the peers' own socket buffers, as on a real slow link.
//
//   pelko_test::ThrottleProxy slow(sshd.port(), 128 * 1024);
//   profile["port"] = slow.port();
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pelko_test {

class ThrottleProxy {
 public:
  ThrottleProxy(std::uint16_t target, std::size_t bytes_per_second);
  // Closes the listener and every relayed connection, and joins its threads.
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void pump(int from, int to);

  std::uint16_t target_;
  std::size_t rate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace pelko_test
