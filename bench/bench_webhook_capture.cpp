// The webhook capture port against python's http.server on loopback, in
// the same run: 1,000 POSTs of 1 KiB from 8 concurrent clients (each
// connects, sends, reads the answer to its end), then one POST of a 1 MiB
// body. Reported as milliseconds, medians of a few rounds, and the ratio
// ours / python (goal: no slower). `python3 -m http.server` has no POST:
// it answers 501 without reading the body, so the same module is run a
// second time with a handler that reads the body and answers 204, the work
// the capture does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "timing.h"

using namespace pelko_lib;
using namespace pelko_test;
using pelko_bench::median;
using pelko_bench::time_ms;

namespace {

constexpr int kRounds = 5;
constexpr int kClients = 8;
constexpr int kPosts = 1000;
constexpr std::size_t kSmallBody = 1024;
constexpr std::size_t kLargeBody = 1 << 20;
// One large body is short and this machine noisy: several per round.
constexpr int kLargeRuns = 5;

std::string post(std::size_t body_bytes) {
  return "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body_bytes) + "\r\n\r\n" + std::string(body_bytes, 'w');
}

// One exchange as a curl-like client does it; true when an answer came.
bool exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(std::size_t(n));
  }
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += std::size_t(n);
  ::close(fd);
  return got > 0;
}

struct Load {
  double many_ms;
  double large_ms;
  int answered;
};

Load run_load(std::uint16_t port) {
  const std::string small = post(kSmallBody), large = post(kLargeBody);
  std::atomic<int> answered{0};
  Load load{};
  load.many_ms = time_ms([&] {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < kPosts / kClients; ++i)
          if (exchange(port, small)) ++answered;
      });
    for (auto& t : clients) t.join();
  });
  std::vector<double> large_runs;
  for (int i = 0; i < kLargeRuns; ++i) large_runs.push_back(time_ms([&] { exchange(port, large); }));
  load.large_ms = median(large_runs);
  load.answered = answered;
  return load;
}

// Both python peers listen with a backlog of 128, as ours does: with
// socketserver's default of 5, eight clients connecting at once meet
// refused or retried connections and python looks twice as slow as it is.
// `serve` answers 501 to a POST without reading its body, as
// `python3 -m http.server` does; `read` reads the body and answers 204.
const char* const kPythonServer = R"(
import functools, sys
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer
class Server(ThreadingHTTPServer):
    request_queue_size = 128
class Reader(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.send_header("Connection", "close")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = Reader if sys.argv[2] == "read" else functools.partial(Quiet, directory=sys.argv[3])
Server(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
)";

std::uint16_t free_port() {
  const int fd = listen_loopback(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  TestApp app;
  auto started = app.call("webhook_start", Json{{"port", 0}});
  if (!started) {
    std::fprintf(stderr, "webhook_start: %s\n", started.error().c_str());
    return 1;
  }
  const auto ours_port = started->get<std::uint16_t>();
  TempDir served;
  const std::uint16_t python_port = free_port();
  BackgroundProcess python({"python3", "-c", kPythonServer, std::to_string(python_port), "serve", served.path().string()});
  if (!wait_listening(python_port)) {
    std::fprintf(stderr, "python's http.server did not start\n");
    return 1;
  }
  const std::uint16_t reader_port = free_port();
  BackgroundProcess reader({"python3", "-c", kPythonServer, std::to_string(reader_port), "read"});
  if (!wait_listening(reader_port)) {
    std::fprintf(stderr, "the reading http.server did not start\n");
    return 1;
  }
  struct Peer {
    const char* name;
    std::uint16_t port;
    std::vector<double> many, large;
    int answered = 0;
  };
  std::vector<Peer> peers = {{"ours", ours_port}, {"http.server (501, body unread)", python_port},
                             {"http.server reading the body (204)", reader_port}};
  for (int r = 0; r < kRounds; ++r) {
    // Each round starts with another peer, so none always goes first.
    for (std::size_t k = 0; k < peers.size(); ++k) {
      auto& p = peers[(k + std::size_t(r)) % peers.size()];
      auto load = run_load(p.port);
      p.many.push_back(load.many_ms);
      p.large.push_back(load.large_ms);
      p.answered = load.answered;
    }
    app.call("webhook_delete");
  }
  const double ours_many = median(peers[0].many), ours_large = median(peers[0].large);
  for (const auto& p : peers)
    std::printf("%-42s %d POSTs of 1 KiB by %d clients: %8.1f ms (ratio ours/this %.2f, answered %d); "
                "one 1 MiB POST: %7.2f ms (ratio %.2f)\n",
                p.name, kPosts, kClients, median(p.many), ours_many / median(p.many), p.answered,
                median(p.large), ours_large / median(p.large));
  return 0;
}
