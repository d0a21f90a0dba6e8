// Throughput of a local command run: `head -c 512M /dev/zero` through the
// run's pipes, pump and events, counted at the event sink, against the same
// bytes through a plain shell pipe into `cat` in the same run.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "exec/exec_state.h"
#include "lib/bridge.h"
#include "shell/app_handle.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kBytes = 512LL * 1024 * 1024;

// Counts the decoded bytes of every exec-output event; notices exec-exit.
class CountingHost : public shell::Host {
 public:
  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool on_main_thread() const override { return true; }
  Result<void> deliver_event(const std::string*, std::string_view name, std::string payload) override {
    if (name == "exec-output") {
      auto at = payload.find("\"data\":\"");
      auto from = at + 8;
      auto to = payload.find('"', from);
      std::size_t len = to - from;
      std::size_t pad = (len >= 1 && payload[to - 1] == '=') + (len >= 2 && payload[to - 2] == '=');
      std::lock_guard lock(mutex);
      bytes += static_cast<long long>(len / 4 * 3 - pad);
    } else if (name == "exec-exit") {
      std::lock_guard lock(mutex);
      exit_payload = payload;
      done.notify_all();
    }
    return {};
  }
  bool has_window(std::string_view) const override { return true; }
  bool request_exit(std::optional<int>) override { return true; }
  bool request_close(std::string_view) override { return true; }
  [[noreturn]] void exit_now(int code) override { std::_Exit(code); }

  std::mutex mutex;
  std::condition_variable done;
  long long bytes = 0;
  std::string exit_payload;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto host = std::make_shared<CountingHost>();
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
  {
    std::unique_lock lock(host->mutex);
    host->done.wait(lock, [&] { return !host->exit_payload.empty(); });
  }
  double run = seconds_since(run_start);
  if (host->bytes != kBytes) {
    std::fprintf(stderr, "bench_exec: %lld bytes arrived, expected %lld (%s)\n", host->bytes, kBytes,
                 host->exit_payload.c_str());
    return 1;
  }
  double mib = kBytes / (1024.0 * 1024.0);
  std::printf("exec local run: %.0f MiB/s (%.2f s)\n", mib / run, run);
  std::printf("shell pipe:     %.0f MiB/s (%.2f s)\n", mib / peer, peer);
  std::printf("ratio run/pipe: %.3f\n", peer / run);
  return 0;
}
