// `sftp_list` of a folder of 10,000 entries, through the bridge as the page
// calls it, against OpenSSH's `sftp -b` running `ls -l` on the same folder
// of the same test server, in the same run. Two comparisons:
// - the whole job: our connect + list + disconnect against one `sftp -b`
//   run (its process start, connect, login and listing);
// - the listing alone: `sftp_list` on an open connection against the `sftp
//   -b` run less a run that only connects (`pwd`).
// Ratios at or below 1 mean we are at least as fast.
#include <sys/stat.h>

#include <algorithm>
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

namespace {

constexpr int kRounds = 10;
constexpr int kEntries = 10000;

}  // namespace

int main() {
  pelko_bench::KeyLoginBench server;
  if (!server.start("bench_ssh_sftp_list")) return 0;
  auto& [home, sshd, key] = server;
  trust_server(home, sshd);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (int i = 0; i < kEntries; ++i) {
    if (i % 10 == 0)
      std::filesystem::create_directory(dir / ("folder-" + std::to_string(i)));
    else
      write_bytes(dir / ("file-" + std::to_string(i) + ".txt"), std::string(std::size_t(i % 97), 'x'));
  }
  const std::string folder = dir.path().string();
  const Json profile = server.profile_json();
  const auto sftp = sshd.sftp_command(kTestUser, key.private_path, home.known_hosts());

  TestApp app;
  std::vector<double> ours_whole, ours_list, theirs_whole, theirs_connect;
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    auto ours_side = [&] {
      auto t0 = Clock::now();
      auto id = app.call("sftp_connect", {{"profile", profile}});
      if (!id) {
        std::printf("bench_ssh_sftp_list: connect failed: %s\n", id.error().c_str());
        failed = true;
        return;
      }
      auto t1 = Clock::now();
      auto listed = app.call("sftp_list", {{"id", *id}, {"path", folder}});
      ours_list.push_back(ms_since(t1));
      app.call("sftp_disconnect", {{"id", *id}});
      ours_whole.push_back(ms_since(t0));
      if (!listed || listed->size() != std::size_t(kEntries)) {
        std::printf("bench_ssh_sftp_list: sftp_list failed: %s\n", listed ? "wrong count" : listed.error().c_str());
        failed = true;
      }
    };
    auto theirs_side = [&] {
      auto t0 = Clock::now();
      auto r = run_process(sftp, "ls -l " + folder + "\n");
      theirs_whole.push_back(ms_since(t0));
      if (r.status != 0 || std::count(r.output.begin(), r.output.end(), '\n') < kEntries) {
        std::printf("bench_ssh_sftp_list: sftp -b failed (%d): %s\n", r.status, r.output.substr(0, 400).c_str());
        failed = true;
        return;
      }
      t0 = Clock::now();
      r = run_process(sftp, "pwd\n");
      theirs_connect.push_back(ms_since(t0));
    };
    pelko_bench::in_turn(round, ours_side, theirs_side);
  }
  if (failed) return 1;
  const double ow = median_ms(ours_whole), ol = median_ms(ours_list);
  const double tw = median_ms(theirs_whole), tl = std::max(0.001, tw - median_ms(theirs_connect));
  std::printf("folder of %d entries, median over %d rounds\n", kEntries, kRounds);
  std::printf("connect + sftp_list + disconnect: %.1f ms; sftp -b 'ls -l': %.1f ms; ratio %.2f\n", ow, tw, ow / tw);
  std::printf("sftp_list alone: %.1f ms; sftp -b 'ls -l' less 'pwd': %.1f ms; ratio %.2f\n", ol, tl, ol / tl);
  return 0;
}
