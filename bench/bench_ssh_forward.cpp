// Port forwards through the bridge against OpenSSH's client on the same
// test server in the same run: a 1 GiB stream through a local forward and
// `ssh -N -L`, 1,000 one-byte round trips through each, and a 100 MB
// download with `curl --socks5-hostname` through a dynamic forward and
// `ssh -N -D` (and the same download through a local forward, to tell the
// proxy from the pump). Reported as MB/s (10^6 bytes) or microseconds per round
// trip, medians of a few rounds taken in turn, and the ratio ours / OpenSSH.
//
// OpenSSH is made to use the cipher our library negotiates with this server
// (aes128-gcm@openssh.com): left to itself it picks chacha20-poly1305, which
// makes the server's side of the stream cheaper.
// The stream is also run against OpenSSH's own choice, for reference.
// PELKO_BENCH_CIPHER and PELKO_BENCH_MAC (say aes128-ctr, hmac-sha2-256)
// hold both sides to that setting instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "key_login_bench.h"
#include "timing.h"
#include "support/loopback.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using pelko_bench::median_ms;
using pelko_bench::ms_since;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 5;
// The download is short and python's server noisy: more rounds.
constexpr int kDownloadRounds = 7;
constexpr std::uint64_t kStreamBytes = 1ull << 30;
constexpr int kRoundTrips = 1000;
constexpr std::uint64_t kDownloadBytes = 100'000'000;

// The targets, in this process: a source that sends kStreamBytes to each
// connection and closes, and an echo.
class Target {
 public:
  Target(std::uint16_t port, bool echo) : fd_(listen_loopback(port)), echo_(echo) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c, echo = echo_] {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (echo) {
          char b[4096];
          for (;;) {
            ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0 || ::send(c, b, std::size_t(n), MSG_NOSIGNAL) != n) break;
          }
        } else {
          std::vector<char> chunk(1 << 20, 'x');
          for (std::uint64_t left = kStreamBytes; left > 0;) {
            ssize_t n = ::send(c, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= std::uint64_t(n);
          }
        }
        ::close(c);
      }).detach();
    }
  }
  int fd_;
  bool echo_;
  std::thread thread_;
};

// CPU time (user and system) in a /proc/.../stat file, in milliseconds.
double stat_cpu_ms(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i)
    if (i >= 11) ticks += std::stod(field);  // utime, stime
  return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of this process's threads named `prefix`..., in milliseconds.
double threads_cpu_ms(std::string_view prefix) {
  double ms = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ms += stat_cpu_ms((task.path() / "stat").string());
  }
  return ms;
}

// Milliseconds to read the whole stream through `port`.
double stream_ms(std::uint16_t port) {
  auto t0 = Clock::now();
  int fd = connect_loopback(port);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += std::uint64_t(n);
  }
  ::close(fd);
  const double ms = ms_since(t0);
  if (got != kStreamBytes) std::printf("bench_ssh_forward: stream carried %llu bytes\n", (unsigned long long)got);
  return ms;
}

// Microseconds per one-byte round trip through `port`.
double round_trip_us(std::uint16_t port) {
  int fd = connect_loopback(port);
  char b = 'x';
  // The first exchange opens the channel.
  ::send(fd, &b, 1, 0);
  ::recv(fd, &b, 1, 0);
  auto t0 = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (::send(fd, &b, 1, 0) != 1 || ::recv(fd, &b, 1, MSG_WAITALL) != 1) {
      std::printf("bench_ssh_forward: round trip %d failed\n", i);
      break;
    }
  }
  const double ms = ms_since(t0);
  ::close(fd);
  return ms * 1000.0 / kRoundTrips;
}

// Through a SOCKS proxy at `proxy`, or (proxy 0) straight from `web`, which
// may be a local forward to the web server.
double download_ms(std::uint16_t proxy, std::uint16_t web) {
  auto t0 = Clock::now();
  std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null"};
  if (proxy) argv.insert(argv.end(), {"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy)});
  argv.push_back((proxy ? "http://localhost:" : "http://127.0.0.1:") + std::to_string(web) + "/big");
  auto r = run_process(argv);
  const double ms = ms_since(t0);
  if (r.status != 0) std::printf("bench_ssh_forward: curl failed: %s\n", r.output.c_str());
  return ms;
}

// What our library picks with the test server, or the setting both sides
// are held to (see `forced_algorithms`).
std::vector<std::string> kSameAlgorithms{"-c", "aes128-gcm@openssh.com"};

std::vector<std::string> openssh(const Sshd& sshd, const KeyPair& key, const TempHome& home,
                                 std::vector<std::string> forward, bool same_algorithms = true) {
  auto argv = sshd.ssh_command(kTestUser, key.private_path, home.known_hosts(), "");
  argv.pop_back();  // no remote command
  argv.insert(argv.begin() + 1, {"-N", "-o", "ExitOnForwardFailure=yes"});
  if (same_algorithms) argv.insert(argv.begin() + 1, kSameAlgorithms.begin(), kSameAlgorithms.end());
  argv.insert(argv.begin() + 1, forward.begin(), forward.end());
  return argv;
}

void report(const char* what, double ours, double theirs, const char* unit) {
  std::printf("bench_ssh_forward: %-34s ours %9.1f %s   openssh %9.1f %s   ratio %.2f\n", what, ours, unit, theirs,
              unit, ours / theirs);
}

}  // namespace

// `bench_ssh_forward stream` runs only the stream.
int main(int argc, char** argv) {
  const bool stream_only = argc > 1 && std::string_view(argv[1]) == "stream";
  pelko_bench::KeyLoginBench server;
  if (!server.start("bench_ssh_forward")) return 0;
  if (auto forced = pelko_bench::forced_algorithms()) kSameAlgorithms = *forced;
  auto& [home, sshd, key] = server;
  trust_server(home, sshd);
  TestApp app;
  const std::uint16_t source_port = unused_port(), echo_port = unused_port();
  Target source(source_port, false), echo(echo_port, true);

  auto start = [&](const std::string& command, Json args) -> std::uint32_t {
    args["profile"] = server.profile_json();
    auto r = app.call(command, args, 60s);
    if (!r) {
      std::printf("bench_ssh_forward: %s failed: %s\n", command.c_str(), r.error().c_str());
      std::exit(1);
    }
    return r->get<std::uint32_t>();
  };

  // Local forwards: one to the source, one to the echo, each side.
  const std::uint16_t ours_stream = unused_port(), ours_echo = unused_port();
  const auto f1 = start("start_local_forward", {{"localPort", ours_stream}, {"remoteHost", "127.0.0.1"}, {"remotePort", source_port}});
  const auto f2 = start("start_local_forward", {{"localPort", ours_echo}, {"remoteHost", "127.0.0.1"}, {"remotePort", echo_port}});
  const std::uint16_t theirs_stream = unused_port(), theirs_echo = unused_port();
  BackgroundProcess ssh_l(openssh(sshd, key, home,
                           {"-L", std::to_string(theirs_stream) + ":127.0.0.1:" + std::to_string(source_port), "-L",
                            std::to_string(theirs_echo) + ":127.0.0.1:" + std::to_string(echo_port)}));
  const std::uint16_t default_stream = unused_port();
  BackgroundProcess ssh_default(openssh(
      sshd, key, home, {"-L", std::to_string(default_stream) + ":127.0.0.1:" + std::to_string(source_port)}, false));
  if (!wait_listening(ours_stream) || !wait_listening(theirs_stream) || !wait_listening(theirs_echo) ||
      !wait_listening(default_stream)) {
    std::printf("bench_ssh_forward: a forward did not listen\n");
    return 1;
  }
  std::vector<double> ours, theirs, defaults;
  // On a loaded machine the CPU each client spends per byte says more than
  // the time: the relay thread against OpenSSH's client.
  double ours_cpu = 0, theirs_cpu = 0;
  const std::string theirs_stat = "/proc/" + std::to_string(ssh_l.pid()) + "/stat";
  // Who goes first alternates each round, so neither always meets the
  // colder cache or the busier machine.
  for (int i = 0; i < kRounds; ++i) {
    auto ours_side = [&] {
      const double cpu = threads_cpu_ms("forward-");
      ours.push_back(stream_ms(ours_stream));
      ours_cpu += threads_cpu_ms("forward-") - cpu;
    };
    auto theirs_side = [&] {
      const double cpu = stat_cpu_ms(theirs_stat);
      theirs.push_back(stream_ms(theirs_stream));
      theirs_cpu += stat_cpu_ms(theirs_stat) - cpu;
      defaults.push_back(stream_ms(default_stream));
    };
    pelko_bench::in_turn(i, ours_side, theirs_side);
  }
  const double mb = double(kStreamBytes) / 1e6;
  report("1 GiB stream, local forward", mb / (median_ms(ours) / 1e3), mb / (median_ms(theirs) / 1e3), "MB/s");
  report("1 GiB stream, OpenSSH's own cipher", mb / (median_ms(ours) / 1e3), mb / (median_ms(defaults) / 1e3),
         "MB/s");
  report("client CPU per GiB of stream", ours_cpu / kRounds, theirs_cpu / kRounds, "ms");
  if (stream_only) return 0;
  ours.clear();
  theirs.clear();
  for (int i = 0; i < kRounds; ++i) {
    pelko_bench::in_turn(
        i, [&] { ours.push_back(round_trip_us(ours_echo)); }, [&] { theirs.push_back(round_trip_us(theirs_echo)); });
  }
  report("1-byte round trip, local forward", median_ms(ours), median_ms(theirs), "us");
  app.call("stop_forward", {{"id", f1}});
  app.call("stop_forward", {{"id", f2}});

  // Dynamic forwards: a 100 MB file from python's web server.
  TempDir site;
  {
    std::ofstream big(site.path() / "big", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'y');
    for (std::uint64_t left = kDownloadBytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      big.write(chunk.data(), std::streamsize(n));
      left -= n;
    }
  }
  const std::uint16_t web = unused_port();
  BackgroundProcess http({"python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1", "--directory",
                   site.path().string()});
  const std::uint16_t ours_socks = unused_port(), theirs_socks = unused_port();
  const auto f3 = start("start_dynamic_forward", {{"localPort", ours_socks}});
  const std::uint16_t ours_web = unused_port(), theirs_web = unused_port();
  const auto f4 = start("start_local_forward", {{"localPort", ours_web}, {"remoteHost", "127.0.0.1"}, {"remotePort", web}});
  BackgroundProcess ssh_d(openssh(sshd, key, home,
                                  {"-D", "127.0.0.1:" + std::to_string(theirs_socks), "-L",
                                   std::to_string(theirs_web) + ":127.0.0.1:" + std::to_string(web)}));
  if (!wait_listening(web) || !wait_listening(ours_socks) || !wait_listening(theirs_socks)) {
    std::printf("bench_ssh_forward: a proxy did not listen\n");
    return 1;
  }
  ours.clear();
  theirs.clear();
  for (int i = 0; i < kDownloadRounds; ++i) {
    pelko_bench::in_turn(
        i, [&] { ours.push_back(download_ms(ours_socks, web)); },
        [&] { theirs.push_back(download_ms(theirs_socks, web)); });
  }
  const double dmb = double(kDownloadBytes) / 1e6;
  report("100 MB curl --socks5-hostname", dmb / (median_ms(ours) / 1e3), dmb / (median_ms(theirs) / 1e3), "MB/s");
  ours.clear();
  theirs.clear();
  for (int i = 0; i < kDownloadRounds; ++i) {
    pelko_bench::in_turn(
        i, [&] { ours.push_back(download_ms(0, ours_web)); }, [&] { theirs.push_back(download_ms(0, theirs_web)); });
  }
  report("100 MB curl, local forward", dmb / (median_ms(ours) / 1e3), dmb / (median_ms(theirs) / 1e3), "MB/s");
  app.call("stop_forward", {{"id", f3}});
  app.call("stop_forward", {{"id", f4}});
  return 0;
}
