// Output throughput of an SSH session: `head -c 256M /dev/zero` on a pseudo
// terminal of a test sshd, counted at the event sink, against
// `ssh -tt ... 'head -c 256M /dev/zero' > /dev/null` to the same server in
// the same run; the sink acknowledges what it counted, as the page does,
// and the two sides take turns going first over a few rounds (medians).
// Goal: at least 70% of OpenSSH's rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "counting_host.h"
#include "sessions/app_state.h"
#include "shell/app_handle.h"
#include "support/sshd.h"
#include "timing.h"
#include "transports/ssh_shell.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

const char* kCommand = "head -c 256M /dev/zero";
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  pelko_test::TempHome home;
  pelko_test::Sshd sshd;
  std::string why;
  if (!sshd.running() || !pelko_test::ensure_test_user(&why)) {
    std::fprintf(stderr, "bench: no test server: %s%s\n", sshd.error().c_str(), why.c_str());
    return 1;
  }
  auto key = pelko_test::make_key(home.file("id_ed25519"));
  sshd.authorize(pelko_test::kTestUser, key.public_line);
  std::filesystem::create_directories(home.file(".ssh"));
  std::ofstream(home.known_hosts()) << "[127.0.0.1]:" << sshd.port() << " " << sshd.host_public_key() << "\n";

  auto host = std::make_shared<pelko_bench::CountingHost>("session-output", "session-exit");
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<sessions::AppState>());
  core->host = host;
  shell::AppHandle app(core);

  host->acknowledge_to(app, "sessions", 16 * 1024);

  transports::SshSessionRequest request;
  request.profile = sshd.profile(pelko_test::kTestUser);
  request.profile.auth = "key";
  request.profile.key_path = key.private_path;
  request.cols = 200;
  request.rows = 50;
  request.argv = std::vector<std::string>{"sh", "-c", kCommand};
  auto argv = sshd.ssh_command(pelko_test::kTestUser, key.private_path, home.known_hosts(), kCommand);
  argv.insert(argv.begin() + 1, "-tt");
  std::string line;
  for (auto& a : argv) line += "'" + a + "' ";
  line += "> /dev/null";

  std::vector<double> sessions_s, ssh_runs_s;
  std::uint64_t bytes = 0;
  bool failed = false;
  auto session_side = [&] {
    host->reset();
    auto t0 = Clock::now();
    auto id = transports::create_ssh_session(app, request);
    if (!id) {
      std::fprintf(stderr, "bench: %s\n", id.error().c_str());
      failed = true;
      return;
    }
    (void)app.state<sessions::AppState>().sessions.start(*id);
    host->wait_end();
    sessions_s.push_back(seconds_since(t0));
    bytes = host->bytes.load();
  };
  auto ssh_side = [&] {
    auto t1 = Clock::now();
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "bench: ssh failed\n");
      failed = true;
    }
    ssh_runs_s.push_back(seconds_since(t1));
  };
  for (int round = 0; round < kRounds && !failed; ++round) pelko_bench::in_turn(round, session_side, ssh_side);
  if (failed) return 1;
  const double session_s = pelko_bench::median(sessions_s), ssh_s = pelko_bench::median(ssh_runs_s);

  std::printf("ssh session: %llu bytes in %.2f s (%.1f MB/s)\n", static_cast<unsigned long long>(bytes), session_s,
              bytes / session_s / 1e6);
  std::printf("ssh -tt:     %.2f s (%.1f MB/s)\n", ssh_s, bytes / ssh_s / 1e6);
  std::printf("ratio: %.0f%% of OpenSSH (goal: at least 70%%)\n", ssh_s / session_s * 100);
  return 0;
}
