// Throughput of a local command run: `head -c 512M /dev/zero` through the
// run's pipes, pump and events, counted at the event sink (which
// acknowledges what it counted, as the page does), against the same bytes
// through a plain shell pipe into `cat` in the same run; medians of a few
// rounds, the two sides taken in turn. Then the latency of a short run:
// `true` from exec_run to its end event, against `sh -c true` started and
// waited for by a shell, per start, in turn.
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

  // Short runs: each round 20 of ours one after the other, then 20 starts
  // of `sh -c true` by one shell (less that shell's own start, measured
  // alone), in turn.
  constexpr int kShort = 20, kShortRounds = 10;
  std::vector<double> ours_ms, sh_ms;
  auto short_runs = [&] {
    auto start = Clock::now();
    for (int i = 0; i < kShort && !failed; ++i) {
      host->reset();
      Json args = {{"location", {{"kind", "local"}}}, {"argv", {"true"}}, {"cwd", ""}};
      Result<Json> answer;
      lib::dispatch(lib::CommandMessage{"exec_run", args, false, app, [&](Result<Json> r) { answer = r; }});
      if (!answer) {
        std::fprintf(stderr, "bench_exec: exec_run failed: %s\n", answer.error().c_str());
        failed = true;
        return;
      }
      (void)host->wait_end();
    }
    ours_ms.push_back(seconds_since(start) * 1000 / kShort);
  };
  auto shell_loop = [&](int n) {
    auto start = Clock::now();
    std::string loop = "i=0; while [ $i -lt " + std::to_string(n) + " ]; do sh -c true; i=$((i+1)); done";
    std::string cmd = "sh -c '" + loop + "'";
    if (std::system(cmd.c_str()) != 0) failed = true;
    return seconds_since(start) * 1000;
  };
  auto sh_side = [&] { sh_ms.push_back((shell_loop(kShort) - shell_loop(0)) / kShort); };
  for (int round = 0; round < kShortRounds && !failed; ++round) pelko_bench::in_turn(round, short_runs, sh_side);
  if (failed) return 1;
  const double ours_short = pelko_bench::median(ours_ms), sh_short = pelko_bench::median(sh_ms);
  std::printf("exec local run of true, start to end: %.2f ms\n", ours_short);
  std::printf("sh -c true from a shell loop:          %.2f ms\n", sh_short);
  std::printf("ratio run/sh: %.2f (median of %d rounds of %d)\n", ours_short / sh_short, kShortRounds, kShort);
  return 0;
}
