// SFTP transfers through the bridge against OpenSSH's `sftp -b` on the same
// test server in the same run: a 1 GiB file put and get, and a tree of 5,000
// files of 4 KiB up and down (`put -r`, `get -r`). OpenSSH's times are its
// whole run less a run that only connects (`pwd`), so both sides measure the
// transfer on an open connection. Reported as MB/s (10^6 bytes) and the
// ratio ours / OpenSSH (above 1: faster). Left to itself OpenSSH picks
// chacha20-poly1305, which our SSH library puts after AES; the large file
// is also sent by OpenSSH with the cipher our library negotiates
// (aes128-gcm@openssh.com), so the library's cipher is compared like with
// like (PELKO_BENCH_CIPHER and PELKO_BENCH_MAC hold both to another
// setting, such as aes128-ctr with hmac-sha2-256). Then the cancel latency behind a slow link (a loopback relay
// carrying 128 KiB/s, then 1 MiB/s, each way): a 20 MB upload and download
// are cancelled once their first progress event came, and the time from
// the cancel to the answer "Transfer cancelled" is reported, with the time
// the next request on the connection (a stat) then takes. Arguments: the
// number of rounds (default 5), the large file's size in MiB (default
// 1024), and "big" to leave the tree out or "cancel" to run the cancel
// latency alone.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "key_login_bench.h"
#include "timing.h"
#include "support/test_app.h"
#include "support/throttle_proxy.h"

using namespace pelko_lib;
using namespace pelko_test;
using pelko_bench::median_ms;
using pelko_bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultRounds = 5;
constexpr std::uint64_t kDefaultBigMiB = 1024;
constexpr int kTreeFolders = 50;
constexpr int kTreeFilesPerFolder = 100;
constexpr std::size_t kTreeFileBytes = 4096;
constexpr std::uint64_t kCancelFileBytes = 20ull << 20;
constexpr std::size_t kSlowLinks[] = {128 * 1024, 1024 * 1024};

double mb_per_s(double bytes, double ms) { return bytes / 1e6 / (ms / 1e3); }

struct Pair {
  std::vector<double> ours, theirs, theirs_same;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const std::uint64_t big_mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultBigMiB;
  const std::uint64_t big_bytes = big_mib << 20;
  const bool cancel_only = argc > 3 && std::string_view(argv[3]) == "cancel";
  const bool with_tree = !(argc > 3 && std::string_view(argv[3]) == "big") && !cancel_only;
  pelko_bench::KeyLoginBench server;
  if (!server.start("bench_ssh_sftp_transfer")) return 0;
  auto& [home, sshd, key] = server;
  trust_server(home, sshd);
  TempDir local, remote;
  ::chmod(remote.path().c_str(), 0777);
  const std::string big = (local / "big").string();
  write_random_file(big, big_bytes, 1);
  const std::string tree = (local / "tree").string();
  for (int d = 0; with_tree && d < kTreeFolders; ++d) {
    fs::create_directories(tree + "/d" + std::to_string(d));
    for (int f = 0; f < kTreeFilesPerFolder; ++f)
      write_random_file(tree + "/d" + std::to_string(d) + "/f" + std::to_string(f), kTreeFileBytes, d * 1000 + f);
  }
  const auto sftp = sshd.sftp_command(kTestUser, key.private_path, home.known_hosts());
  auto sftp_same = sftp;
  // After "sftp" (sh -c's $0), before its options end.
  const auto forced = pelko_bench::forced_algorithms();
  const auto same_options = forced.value_or(std::vector<std::string>{"-c", "aes128-gcm@openssh.com"});
  // The trees go at each side's default, or both at the forced setting.
  const bool tree_same = forced.has_value();
  sftp_same.insert(sftp_same.begin() + 4, same_options.begin(), same_options.end());
  auto openssh = [&](const std::string& batch, bool same_algorithms = false) {
    auto t0 = Clock::now();
    auto r = run_process(same_algorithms ? sftp_same : sftp, batch);
    const double ms = ms_since(t0);
    if (r.status != 0) std::printf("bench_ssh_sftp_transfer: sftp -b failed: %s\n", r.output.substr(0, 300).c_str());
    return r.status == 0 ? ms : -1;
  };
  const Json profile = server.profile_json();
  TestApp app;
  auto id = app.call("sftp_connect", {{"profile", profile}});
  if (!id) {
    std::printf("bench_ssh_sftp_transfer: connect failed: %s\n", id.error().c_str());
    return 1;
  }
  auto ours = [&](const char* command, Json args) {
    args["id"] = *id;
    args["token"] = 0;
    auto t0 = Clock::now();
    auto r = app.call(command, args, std::chrono::minutes(10));
    const double ms = ms_since(t0);
    if (!r) std::printf("bench_ssh_sftp_transfer: %s failed: %s\n", command, r.error().c_str());
    return r ? ms : -1;
  };

  // ---- cancel latency behind a slow link ----
  const std::string cancel_source = (local / "cancel-source").string();
  write_random_file(cancel_source, kCancelFileBytes, 2);
  const std::string cancel_remote = remote.path().string() + "/cancel-source";
  write_random_file(cancel_remote, kCancelFileBytes, 3);
  ::chmod(cancel_remote.c_str(), 0644);
  for (std::size_t rate : kSlowLinks) {
    pelko_test::ThrottleProxy slow(sshd.port(), rate);
    {
      std::ofstream hosts(home.known_hosts(), std::ios::app);
      hosts << "[127.0.0.1]:" << slow.port() << " " << sshd.host_public_key() << "\n";
    }
    Json through = profile;
    through["port"] = slow.port();
    auto slow_id = app.call("sftp_connect", {{"profile", through}}, std::chrono::minutes(2));
    if (!slow_id) {
      std::printf("bench_ssh_sftp_transfer: connect through the slow link failed: %s\n", slow_id.error().c_str());
      return 1;
    }
    std::vector<double> up_ms, down_ms, stat_ms;
    std::uint64_t token = 1000 * rate;
    auto cancel_one = [&](const char* command, Json args, const std::string& path) -> double {
      args["id"] = *slow_id;
      args["token"] = ++token;
      auto progress_count = [&] {
        std::size_t n = 0;
        for (auto& e : app.host->events())
          if (e.name == "sftp-progress" && e.payload["path"] == path) ++n;
        return n;
      };
      const std::size_t before = progress_count();
      auto answer = std::make_shared<std::promise<Result<Json>>>();
      auto done = answer->get_future();
      app.dispatch(command, args, [answer](Result<Json> r) { answer->set_value(std::move(r)); });
      while (progress_count() == before && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      const auto t0 = Clock::now();
      (void)app.call("sftp_cancel", {{"id", *slow_id}, {"token", token}});
      auto r = done.get();
      const double ms = ms_since(t0);
      if (r || r.error() != "Transfer cancelled") {
        std::printf("bench_ssh_sftp_transfer: %s was not cancelled: %s\n", command, r ? "finished" : r.error().c_str());
        return -1;
      }
      const auto s0 = Clock::now();
      auto stat = app.call("sftp_stat", {{"id", *slow_id}, {"path", cancel_remote}}, std::chrono::minutes(1));
      stat_ms.push_back(stat ? ms_since(s0) : -1);
      if (!stat) std::printf("bench_ssh_sftp_transfer: stat after the cancel failed: %s\n", stat.error().c_str());
      return ms;
    };
    for (int round = 0; round < rounds; ++round) {
      const std::string target = remote.path().string() + "/cancel-target";
      up_ms.push_back(cancel_one("sftp_upload", {{"local", cancel_source}, {"remote", target}}, target));
      down_ms.push_back(cancel_one("sftp_download", {{"remote", cancel_remote}, {"local", cancel_source + "-back"}},
                                   cancel_remote));
    }
    (void)app.call("sftp_disconnect", {{"id", *slow_id}});
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("cancel at %4zu KiB/s: upload median %6.0f ms (worst %6.0f); download median %6.0f ms (worst %6.0f); "
                "next stat median %5.0f ms (worst %5.0f)\n",
                rate / 1024, median_ms(up_ms), worst(up_ms), median_ms(down_ms), worst(down_ms), median_ms(stat_ms),
                worst(stat_ms));
  }
  if (cancel_only) return 0;

  Pair put, get, put_tree, get_tree;
  std::vector<double> connect_only;
  const std::string r = remote.path().string();
  for (int round = 0; round < rounds; ++round) {
    const std::string n = std::to_string(round);
    connect_only.push_back(openssh("pwd\n"));
    // Each to a name of its own, as a first copy; who goes first alternates,
    // so neither always meets a colder cache or a busier disk.
    auto ours_put = [&] { put.ours.push_back(ours("sftp_upload", {{"local", big}, {"remote", r + "/ours-big" + n}})); };
    auto theirs_put = [&] { put.theirs.push_back(openssh("put " + big + " " + r + "/theirs-big" + n + "\n")); };
    auto ours_get = [&] {
      get.ours.push_back(ours("sftp_download", {{"remote", r + "/ours-big" + n}, {"local", big + "-ours" + n}}));
    };
    auto theirs_get = [&] {
      get.theirs.push_back(openssh("get " + r + "/theirs-big" + n + " " + big + "-theirs" + n + "\n"));
    };
    auto same_put = [&] {
      put.theirs_same.push_back(openssh("put " + big + " " + r + "/same-big" + n + "\n", true));
    };
    auto same_get = [&] {
      get.theirs_same.push_back(openssh("get " + r + "/same-big" + n + " " + big + "-same" + n + "\n", true));
    };
    if (round % 2) {
      theirs_put(), same_put(), ours_put(), theirs_get(), same_get(), ours_get();
    } else {
      ours_put(), same_put(), theirs_put(), ours_get(), same_get(), theirs_get();
    }
    fs::remove(big + "-same" + n);
    fs::remove(r + "/same-big" + n);
    fs::remove(big + "-ours" + n);
    fs::remove(big + "-theirs" + n);
    fs::remove(r + "/ours-big" + n);
    fs::remove(r + "/theirs-big" + n);
    if (!with_tree) continue;
    pelko_bench::in_turn(
        round,
        [&] { put_tree.ours.push_back(ours("sftp_upload_dir", {{"local", tree}, {"remote", r + "/ours-tree" + n}})); },
        [&] { put_tree.theirs.push_back(openssh("put -r " + tree + " " + r + "/theirs-tree" + n + "\n", tree_same)); });
    pelko_bench::in_turn(
        round,
        [&] {
          get_tree.ours.push_back(
              ours("sftp_download_dir", {{"remote", r + "/ours-tree" + n}, {"local", tree + "-ours" + n}}));
        },
        [&] {
          get_tree.theirs.push_back(
              openssh("get -r " + r + "/theirs-tree" + n + " " + tree + "-theirs" + n + "\n", tree_same));
        });
  }
  for (auto* p : {&put, &get, &put_tree, &get_tree})
    for (double v : p->ours)
      if (v < 0) return 1;
  const std::string big_label = std::to_string(big_mib) + " MiB ";
  const double base = median_ms(connect_only);
  auto report = [&](const char* what, const Pair& p, double bytes) {
    const double a = median_ms(p.ours), b = std::max(1.0, median_ms(p.theirs) - base);
    std::printf("%-34s ours %8.1f MB/s (%7.0f ms); sftp -b %8.1f MB/s (%7.0f ms); ratio %.2f\n", what,
                mb_per_s(bytes, a), a, mb_per_s(bytes, b), b, b / a);
  };
  std::printf("median of %d rounds; OpenSSH's connect (pwd) %.0f ms taken off its times\n", rounds, base);
  auto same = [](const Pair& p) { return Pair{p.ours, p.theirs_same, {}}; };
  report((big_label + "put").c_str(), put, double(big_bytes));
  report((big_label + "put, same cipher").c_str(), same(put), double(big_bytes));
  report((big_label + "get").c_str(), get, double(big_bytes));
  report((big_label + "get, same cipher").c_str(), same(get), double(big_bytes));
  if (!with_tree) return 0;
  const double tree_bytes = double(kTreeFolders) * kTreeFilesPerFolder * kTreeFileBytes;
  report("5,000 files of 4 KiB, put -r", put_tree, tree_bytes);
  report("5,000 files of 4 KiB, get -r", get_tree, tree_bytes);
  return 0;
}
