// Throughput of the remote-desktop relay: a 64 MiB stream from a server on
// the SSH host's loopback, delivered as `rd-data` events to the event sink,
// against the same stream through `ssh -N -L` and `nc` to the same server in
// the same run. The server sends once it has read one byte, so both sides
// time the stream alone (from that byte to the last one delivered), not the
// connection set-up. Goal: at least 50% of `ssh -L`'s rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "counting_host.h"
#include "key_login_bench.h"
#include "timing.h"
#include "lib/bridge.h"
#include "platform/child_process.h"
#include "remote_desktop/remote_desktop_state.h"
#include "sessions/app_state.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kStreamBytes = 64ull << 20;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Result<Json> call(const shell::AppHandle& app, const std::string& name, Json args) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto fut = answer->get_future();
  lib::dispatch(lib::CommandMessage{name, std::move(args), false, app,
                                    [answer](Result<Json> r) { answer->set_value(std::move(r)); }});
  return fut.get();
}

bool wait_listening(const std::string& port) {
  for (int i = 0; i < 500; ++i) {
    if (std::system(("nc -z 127.0.0.1 " + port + " 2>/dev/null").c_str()) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  pelko_bench::KeyLoginBench b;
  if (!b.start("remote desktop relay")) return 0;
  std::filesystem::create_directories(b.home.file(".ssh"));
  std::ofstream(b.home.known_hosts()) << "[127.0.0.1]:" << b.sshd.port() << " " << b.sshd.host_public_key() << "\n";

  pelko_test::TempDir dir;
  pelko_test::write_random_file(dir / "stream", kStreamBytes, 7);
  const std::string server_port = std::to_string(pelko_test::unused_port());
  auto server = platform::ChildProcess::spawn(
      {{"socat", "TCP-LISTEN:" + server_port + ",bind=127.0.0.1,reuseaddr,fork",
        "SYSTEM:head -c1 >/dev/null; cat '" + (dir / "stream").string() + "'"},
       "", {}, false, false, false});
  if (!server || !wait_listening(server_port)) {
    std::fprintf(stderr, "bench: socat did not start\n");
    return 1;
  }

  auto host = std::make_shared<pelko_bench::CountingHost>("rd-data", "rd-none");
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<sessions::AppState>());
  core->states.manage(std::make_shared<remote_desktop::RemoteDesktopState>());
  core->host = host;
  shell::AppHandle app(core);

  // The OpenSSH peer: a forward from a local port to the same server.
  const std::string forward_port = std::to_string(pelko_test::unused_port());
  auto ssh_argv = b.sshd.ssh_command(pelko_test::kTestUser, b.key.private_path, b.home.known_hosts(), "");
  ssh_argv.pop_back();  // no remote command
  ssh_argv.insert(ssh_argv.begin() + 1, {"-N", "-L", forward_port + ":127.0.0.1:" + server_port});
  auto ssh = platform::ChildProcess::spawn({ssh_argv, "", {}, false, false, false});
  if (!ssh || !wait_listening(forward_port)) {
    std::fprintf(stderr, "bench: ssh -N -L did not start\n");
    return 1;
  }

  std::this_thread::sleep_for(300ms);  // the probes' connections end
  std::vector<double> relay_s, forward_s;
  host->acknowledge_to(app, "desktops", 128 * 1024);
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    auto relay_side = [&] {
      host->bytes = 0;
      auto id = call(app, "remote_desktop_open",
                     {{"profile", b.profile_json()}, {"remoteHost", "127.0.0.1"}, {"remotePort", std::stoi(server_port)}});
      if (!id) {
        std::fprintf(stderr, "bench: %s\n", id.error().c_str());
        failed = true;
        return;
      }
      auto t0 = Clock::now();
      (void)call(app, "remote_desktop_send", {{"id", *id}, {"data", base64_encode(std::string_view("x"))}});
      while (host->bytes.load() < kStreamBytes) std::this_thread::sleep_for(200us);
      relay_s.push_back(seconds_since(t0));
      (void)call(app, "remote_desktop_close", {{"id", *id}});
    };
    auto forward_side = [&] {
      auto t1 = Clock::now();
      if (std::system(("printf x | nc -N 127.0.0.1 " + forward_port + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench: nc failed\n");
        failed = true;
      }
      forward_s.push_back(seconds_since(t1));
    };
    pelko_bench::in_turn(round, relay_side, forward_side);
  }
  if (failed) return 1;
  ssh->kill_tree();
  server->kill_tree();

  const double relay = median(relay_s), forward = median(forward_s);
  std::printf("relay (rd-data events): %llu bytes in %.3f s (%.1f MB/s), median of %d\n",
              static_cast<unsigned long long>(kStreamBytes), relay, kStreamBytes / relay / 1e6, kRounds);
  std::printf("ssh -N -L + nc:         %.3f s (%.1f MB/s)\n", forward, kStreamBytes / forward / 1e6);
  std::printf("ratio: %.0f%% of ssh -L (goal: at least 50%%)\n", forward / relay * 100);
  // Let the relays' threads end before the application does.
  std::this_thread::sleep_for(200ms);
  return 0;
}
