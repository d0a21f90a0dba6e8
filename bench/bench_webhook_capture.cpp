// The webhook capture port against python's http.server on loopback, in
// the same run: 1,000 POSTs of 1 KiB from 8 concurrent clients (each
// connects, sends, reads the answer to its end), then one POST of a 1 MiB
// body. Reported as milliseconds, medians of a few rounds, and the ratio
// ours / python (goal: no slower).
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
  load.large_ms = time_ms([&] { exchange(port, large); });
  load.answered = answered;
  return load;
}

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
  BackgroundProcess python({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            served.path().string(), std::to_string(python_port)});
  if (!wait_listening(python_port)) {
    std::fprintf(stderr, "python3 -m http.server did not start\n");
    return 1;
  }
  std::vector<double> ours_many, ours_large, py_many, py_large;
  int ours_answered = 0, py_answered = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto ours = run_load(ours_port);
    auto py = run_load(python_port);
    ours_many.push_back(ours.many_ms);
    ours_large.push_back(ours.large_ms);
    py_many.push_back(py.many_ms);
    py_large.push_back(py.large_ms);
    ours_answered = ours.answered;
    py_answered = py.answered;
    app.call("webhook_delete");
  }
  std::printf("%d POSTs of 1 KiB, %d clients: ours %.1f ms, python http.server %.1f ms, ratio %.2f "
              "(answered: %d / %d)\n",
              kPosts, kClients, median(ours_many), median(py_many), median(ours_many) / median(py_many),
              ours_answered, py_answered);
  std::printf("one 1 MiB POST: ours %.2f ms, python http.server %.2f ms, ratio %.2f\n", median(ours_large),
              median(py_large), median(ours_large) / median(py_large));
  return 0;
}
