// Throughput of a local command run: `head -c 512M /dev/zero` through the
// run's pipes, pump and events, counted at the event sink (which
// acknowledges what it counted, as the page does), against the same bytes
// through a plain shell pipe into `cat` in the same run; medians of a few
// rounds, the two sides taken in turn.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counting_host.h"
#include "exec/exec_state.h"
#include "lib/bridge.h"
#include "shell/app_handle.h"
#include "timing.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kBytes = 512LL * 1024 * 1024;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto host = std::make_shared<pelko_bench::CountingHost>("exec-output", "exec-exit");
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<exec::ExecState>());
  core->host = host;
  shell::AppHandle app(core);

  host->acknowledge_to(app, "runs", 128 * 1024);

  std::vector<double> runs, pipes;
  bool failed = false;
  auto pipe_side = [&] {
    auto start = Clock::now();
    if (std::system("head -c 512M /dev/zero | cat > /dev/null") != 0) {
      std::fprintf(stderr, "bench_exec: the shell pipe failed\n");
      failed = true;
    }
    pipes.push_back(seconds_since(start));
  };
  auto run_side = [&] {
    host->reset();
    auto start = Clock::now();
    Json args = {{"location", {{"kind", "local"}}}, {"argv", {"head", "-c", "512M", "/dev/zero"}}, {"cwd", ""}};
    Result<Json> answer;
    lib::dispatch(lib::CommandMessage{"exec_run", args, false, app, [&](Result<Json> r) { answer = r; }});
    if (!answer) {
      std::fprintf(stderr, "bench_exec: exec_run failed: %s\n", answer.error().c_str());
      failed = true;
      return;
    }
    std::string end = host->wait_end();
    runs.push_back(seconds_since(start));
    if (host->bytes != kBytes) {
      std::fprintf(stderr, "bench_exec: %llu bytes arrived, expected %lld (%s)\n",
                   static_cast<unsigned long long>(host->bytes.load()), kBytes, end.c_str());
      failed = true;
    }
  };
  for (int round = 0; round < kRounds && !failed; ++round) pelko_bench::in_turn(round, run_side, pipe_side);
  if (failed) return 1;
  const double run = pelko_bench::median(runs), peer = pelko_bench::median(pipes);
  double mib = kBytes / (1024.0 * 1024.0);
  std::printf("exec local run: %.0f MiB/s (%.2f s)\n", mib / run, run);
  std::printf("shell pipe:     %.0f MiB/s (%.2f s)\n", mib / peer, peer);
  std::printf("ratio run/pipe: %.3f (median of %d rounds; goal at least 0.8)\n", peer / run, kRounds);
  return 0;
}
