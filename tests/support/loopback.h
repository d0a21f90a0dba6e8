#pragma once
// Small real peers on 127.0.0.1 for relay tests and benchmarks: a program
// run in the background for the scope (servers such as socat or python's
// http.server), and plain blocking TCP clients.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_test {

// argv[0] (searched in PATH) in a process group of its own, standard streams
// on /dev/null; the group is killed (SIGKILL) and reaped when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(std::vector<std::string> argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A connected client socket (close-on-exec, TCP_NODELAY, 20 s send and
// receive limits), or -1.
int connect_loopback(std::uint16_t port);
// A listener on 127.0.0.1:port (SO_REUSEADDR, close-on-exec), or -1 when
// the port cannot be listened on.
int listen_loopback(std::uint16_t port);
// Sends every byte, stopping quietly at the first failure.
void send_all(int fd, std::string_view data);
// Everything received until the peer's end of stream, an error or the
// socket's receive limit.
std::string read_to_end(int fd);
// Waits until something accepts connections on the port.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace pelko_test
