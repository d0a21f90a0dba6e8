// Output throughput of a local session: `head -c 256M /dev/zero | base64`
// through a session, counted at the event sink, against the same command
// under `script -qfc` writing to /dev/null, in the same run; the sink
// acknowledges what it counted, as the page does, and the two sides take
// turns going first over a few rounds (medians). PELKO_BENCH_SESSION_MIB
// sets the size read from /dev/zero (256 unless set): a pty carries about
// 14 MB/s here, so each side of a round takes about half a minute at 256.
// Goal: at least 80% of script's rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counting_host.h"
#include "exec/exec_state.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "remote_desktop/remote_desktop_state.h"
#include "session_lifecycle/session_save_state.h"
#include "sessions/app_state.h"
#include "shell/app_handle.h"
#include "sync/sync_state.h"
#include "timing.h"
#include "transports/local_session.h"
#include "vault/vault_state.h"
#include "webhook/webhook_state.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;
constexpr int kDefaultMiB = 256;

// The command both sides run: `mib` MiB of zeros as Base64 text.
std::string command_for(int mib) { return "head -c " + std::to_string(mib) + "M /dev/zero | base64"; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const char* size = std::getenv("PELKO_BENCH_SESSION_MIB");
  const int mib = size && std::atoi(size) > 0 ? std::atoi(size) : kDefaultMiB;
  const std::string command = command_for(mib);
  auto host = std::make_shared<pelko_bench::CountingHost>("session-output", "session-exit");
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<sessions::AppState>());
  core->host = host;
  shell::AppHandle app(core);

  host->acknowledge_to(app, "sessions", 16 * 1024);

  std::vector<double> sessions_s, scripts_s;
  std::uint64_t bytes = 0;
  bool failed = false;
  auto session_side = [&] {
    host->reset();
    auto t0 = Clock::now();
    transports::LocalSessionRequest request;
    request.cols = 200;
    request.rows = 50;
    request.argv = std::vector<std::string>{"sh", "-c", command};
    auto id = transports::create_local_session(app, request);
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
  auto script_side = [&] {
    auto t1 = Clock::now();
    std::string script = "script -qfc '" + command + "' /dev/null > /dev/null";
    if (std::system(script.c_str()) != 0) {
      std::fprintf(stderr, "bench: script failed\n");
      failed = true;
    }
    scripts_s.push_back(seconds_since(t1));
  };
  for (int round = 0; round < kRounds && !failed; ++round) pelko_bench::in_turn(round, session_side, script_side);
  if (failed) return 1;
  const double session_s = pelko_bench::median(sessions_s), script_s = pelko_bench::median(scripts_s);

  double session_rate = bytes / session_s / 1e6;
  double script_rate = bytes / script_s / 1e6;
  double ratio = script_s / session_s;
  std::printf("local session: %llu bytes in %.2f s (%.1f MB/s)\n", static_cast<unsigned long long>(bytes), session_s,
              session_rate);
  std::printf("script -qfc:   %.2f s (%.1f MB/s)\n", script_s, script_rate);
  std::printf("ratio: %.0f%% of script (goal: at least 80%%)\n", ratio * 100);
  return 0;
}
