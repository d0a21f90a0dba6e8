// Throughput of a local command run: `head -c 512M /dev/zero` through the
// run's pipes, pump and events, counted at the event sink, against the same
// bytes through a plain shell pipe into `cat` in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counting_host.h"
#include "exec/exec_state.h"
#include "lib/bridge.h"
#include "shell/app_handle.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kBytes = 512LL * 1024 * 1024;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto host = std::make_shared<pelko_bench::CountingHost>("exec-output", "exec-exit");
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<exec::ExecState>());
  core->host = host;
  shell::AppHandle app(core);

  auto peer_start = Clock::now();
  if (std::system("head -c 512M /dev/zero | cat > /dev/null") != 0) {
    std::fprintf(stderr, "bench_exec: the shell pipe failed\n");
    return 1;
  }
  double peer = seconds_since(peer_start);

  auto run_start = Clock::now();
  Json args = {{"location", {{"kind", "local"}}}, {"argv", {"head", "-c", "512M", "/dev/zero"}}, {"cwd", ""}};
  Result<Json> answer;
  lib::dispatch(lib::CommandMessage{"exec_run", args, false, app, [&](Result<Json> r) { answer = r; }});
  if (!answer) {
    std::fprintf(stderr, "bench_exec: exec_run failed: %s\n", answer.error().c_str());
    return 1;
  }
  std::string end = host->wait_end();
  double run = seconds_since(run_start);
  if (host->bytes != kBytes) {
    std::fprintf(stderr, "bench_exec: %llu bytes arrived, expected %lld (%s)\n",
                 static_cast<unsigned long long>(host->bytes.load()), kBytes, end.c_str());
    return 1;
  }
  double mib = kBytes / (1024.0 * 1024.0);
  std::printf("exec local run: %.0f MiB/s (%.2f s)\n", mib / run, run);
  std::printf("shell pipe:     %.0f MiB/s (%.2f s)\n", mib / peer, peer);
  std::printf("ratio run/pipe: %.3f\n", peer / run);
  return 0;
}
