// Connect-to-authenticated time of ssh_connect (TCP, handshake, host-key
// check against known_hosts, key login) against the OpenSSH client running
// `ssh -o BatchMode=yes ... true` to the same test server, in the same run.
// The client does a little more (a session channel and `true`), so a ratio
// at or below 1 means we are at least as fast.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "key_login_bench.h"
#include "timing.h"
#include "sessions/ssh_connect.h"

using namespace pelko_lib;
using namespace pelko_test;
using pelko_bench::median_ms;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 30;

}  // namespace

int main() {
  pelko_bench::KeyLoginBench server;
  if (!server.start("bench_ssh_connect")) return 0;
  auto& [home, sshd, key] = server;
  const auto profile = server.profile();
  // The first connect records the host key; every timed one then matches it.
  if (auto first = sessions::ssh_connect(profile); !first) {
    std::printf("bench_ssh_connect: connect failed: %s\n", first.error().c_str());
    return 1;
  }
  const auto ssh = sshd.ssh_command(kTestUser, key.private_path, home.known_hosts(), "true");

  std::vector<double> ours, openssh;
  bool failed = false;
  for (int i = 0; i < kRounds && !failed; ++i) {
    auto ours_side = [&] {
      auto t0 = Clock::now();
      auto session = sessions::ssh_connect(profile);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!session) {
        std::printf("bench_ssh_connect: connect failed: %s\n", session.error().c_str());
        failed = true;
        return;
      }
      session->reset();
    };
    auto theirs_side = [&] {
      auto t0 = Clock::now();
      auto r = run_process(ssh);
      openssh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 0) {
        std::printf("bench_ssh_connect: ssh failed: %s\n", r.output.c_str());
        failed = true;
      }
    };
    pelko_bench::in_turn(i, ours_side, theirs_side);
  }
  if (failed) return 1;
  const double a = median_ms(ours), b = median_ms(openssh);
  std::printf("ssh_connect to authenticated: median %.1f ms over %d rounds\n", a, kRounds);
  std::printf("ssh -o BatchMode=yes ... true: median %.1f ms\n", b);
  std::printf("ratio (ours / OpenSSH): %.2f\n", a / b);
  return 0;
}
