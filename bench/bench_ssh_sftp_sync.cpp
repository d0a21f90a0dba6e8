// Folder sync through the bridge against OpenSSH's `sftp -b` on the same
// test server in the same run: `sftp_sync_list` of a folder of 10,000
// entries against `ls -l` of it, and `sftp_sync_apply` of 1,000 small new
// files (one upload item each, as the page applies a plan) against one
// batch of 1,000 `put` commands. OpenSSH's times are its run less a run
// that only connects (`pwd`). Ratios: ours / OpenSSH in time (below 1:
// faster).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "key_login_bench.h"
#include "timing.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using pelko_bench::median_ms;
using pelko_bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr int kListEntries = 10000;
constexpr int kApplyFiles = 1000;

}  // namespace

int main() {
  pelko_bench::KeyLoginBench server;
  // A server that does not start ends the run with status 0, as a skipped benchmark; failures
  // after this point return 1.
  if (!server.start("bench_ssh_sftp_sync")) return 0;
  auto& [home, sshd, key] = server;
  trust_server(home, sshd);
  TempDir listed, local, remote;
  // chmod ignores the umask, so the account that logs in can enter both folders and write to
  // `remote`, whoever owns them. `local` is read on this side only and keeps its mode.
  for (auto* d : {&listed, &remote}) ::chmod(d->path().c_str(), 0777);
  // Sizes run from 0 to 49 bytes, so entry-0 and entry-50 are empty and entry-49 holds 49.
  for (int i = 0; i < kListEntries; ++i) write_bytes(listed / ("entry-" + std::to_string(i)), std::string(i % 50, 'x'));
  for (int i = 0; i < kApplyFiles; ++i) write_bytes(local / ("small-" + std::to_string(i)), std::string(1000, 'y'));
  const auto sftp = sshd.sftp_command(kTestUser, key.private_path, home.known_hosts());
  const Json profile = server.profile_json();
  TestApp app;
  auto id = app.call("sftp_connect", {{"profile", profile}});
  if (!id) {
    std::printf("bench_ssh_sftp_sync: connect failed: %s\n", id.error().c_str());
    return 1;
  }
  // Without an `id` the call lists the local root. It runs once, outside the clocks, and each
  // entry later serves as the `source` of one upload.
  auto local_entries = app.call("sftp_sync_list", {{"root", local.path().string()}, {"relative", ""}});
  if (!local_entries) return 1;

  std::vector<double> list_ours, list_theirs, apply_ours, apply_theirs, connect_only;
  bool failed = false;
  // `failed` is tested only between rounds: after a failed listing the same round still runs its
  // apply step.
  for (int round = 0; round < kRounds && !failed; ++round) {
    // Measured anew in each round, so the connect time taken off comes from the same conditions as
    // the runs it is taken from.
    connect_only.push_back([&] {
      auto t0 = Clock::now();
      run_process(sftp, "pwd\n");
      return ms_since(t0);
    }());
    auto ours_list = [&] {
      auto t0 = Clock::now();
      auto r = app.call("sftp_sync_list", {{"id", *id}, {"root", listed.path().string()}, {"relative", ""}});
      list_ours.push_back(ms_since(t0));
      if (!r || r->size() != std::size_t(kListEntries)) {
        std::printf("bench_ssh_sftp_sync: listing failed: %s\n", r ? "wrong count" : r.error().c_str());
        failed = true;
      }
    };
    auto theirs_list = [&] {
      auto t0 = Clock::now();
      run_process(sftp, "ls -l " + listed.path().string() + "\n");
      list_theirs.push_back(ms_since(t0));
    };
    pelko_bench::in_turn(round, ours_list, theirs_list);

    auto ours_apply = [&] {
      // A fresh folder per round (ours-0, ours-1, ours-2) keeps every upload a new file. It is
      // made before the clock starts.
      const std::string target = "ours-" + std::to_string(round);
      fs::create_directory(remote / target);
      ::chmod((remote / target).c_str(), 0777);
      auto t0 = Clock::now();
      // One call at a time, each answered before the next is sent, so the total holds 1,000 full
      // trips through the bridge.
      for (const auto& e : *local_entries) {
        Json request = {{"localRoot", local.path().string()}, {"remoteRoot", (remote / target).string()},
                        {"path", e["path"]}, {"action", "upload"}, {"direction", "push"}, {"source", e}};
        auto a = app.call("sftp_sync_apply", {{"id", *id}, {"request", request}});
        if (!a) {
          std::printf("bench_ssh_sftp_sync: apply failed: %s\n", a.error().c_str());
          failed = true;
          return;
        }
      }
      apply_ours.push_back(ms_since(t0));
    };
    auto theirs_apply = [&] {
      // The login account makes this folder itself, so it needs no chmod; the mkdir counts in
      // OpenSSH's time.
      std::string batch = "mkdir " + (remote / ("theirs-" + std::to_string(round))).string() + "\n";
      for (int i = 0; i < kApplyFiles; ++i)
        batch += "put " + (local / ("small-" + std::to_string(i))).string() + " " +
                 (remote / ("theirs-" + std::to_string(round)) / ("small-" + std::to_string(i))).string() + "\n";
      auto t0 = Clock::now();
      auto theirs = run_process(sftp, batch);
      apply_theirs.push_back(ms_since(t0));
      // With -b, sftp stops at the first put or mkdir that fails, so the status covers the whole
      // batch.
      if (theirs.status != 0) {
        std::printf("bench_ssh_sftp_sync: sftp -b failed: %s\n", theirs.output.substr(0, 300).c_str());
        failed = true;
      }
    };
    pelko_bench::in_turn(round, ours_apply, theirs_apply);
  }
  if (failed) return 1;
  const double base = median_ms(connect_only);
  // Our connection was opened before the loop, so only OpenSSH's side loses `base`: 240 ms less
  // 200 gives 40. Noise could turn 198 less 200 into -2; the floor of 1 ms keeps the ratio
  // positive and finite.
  const double lo = median_ms(list_ours), lt = std::max(1.0, median_ms(list_theirs) - base);
  const double ao = median_ms(apply_ours), at = std::max(1.0, median_ms(apply_theirs) - base);
  std::printf("median of %d rounds; OpenSSH's connect (pwd) %.0f ms taken off its times\n", kRounds, base);
  std::printf("sftp_sync_list of %d entries: %.0f ms; sftp -b 'ls -l': %.0f ms; ratio %.2f\n", kListEntries, lo, lt,
              lo / lt);
  std::printf("sftp_sync_apply of %d new files: %.0f ms; sftp -b %d puts: %.0f ms; ratio %.2f\n", kApplyFiles, ao,
              kApplyFiles, at, ao / at);
  return 0;
}
