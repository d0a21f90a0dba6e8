// `vault_unlock` through the bridge (read the salt, derive the key with
// Argon2id at 19,456 KiB and 2 passes, open vault.bin) against one run of
// Debian's `argon2` program with the same parameters, in the same run.
// Prints the medians and their ratio; the goal is at most 1.2.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_app.h"
#include "timing.h"

using pelko_bench::in_turn;
using pelko_bench::median;
using pelko_bench::time_ms;
using pelko_lib::Json;

namespace {
constexpr int kRounds = 15;
constexpr const char* kPasscode = "correct horse battery";
}  // namespace

int main() {
  pelko_test::TempDir root;
  pelko_test::ScopedEnv xdg("XDG_CONFIG_HOME", (root / "xdg").string());
  pelko_test::TestApp app;
  Json hosts = Json::array();
  for (int i = 0; i < 50; ++i) hosts.push_back({{"id", "h" + std::to_string(i)}, {"host", "host.example"}, {"port", 22}});
  if (auto r = app.call("vault_enable", {{"passcode", kPasscode}, {"hosts", hosts}}); !r) {
    std::fprintf(stderr, "vault_enable: %s\n", r.error().c_str());
    return 1;
  }
  const std::string cli = std::string("printf %s '") + kPasscode +
                          "' | argon2 0123456789abcdef -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r >/dev/null";
  std::vector<double> unlock, peer;
  for (int i = 0; i < kRounds; ++i) {
    app.call("vault_lock");
    bool ok = false;
    int status = 0;
    in_turn(
        i,
        [&] {
          unlock.push_back(
              time_ms([&] { ok = app.call("vault_unlock", {{"passcode", kPasscode}}).value_or(false) == true; }));
        },
        [&] { peer.push_back(time_ms([&] { status = std::system(cli.c_str()); })); });
    if (!ok) {
      std::fprintf(stderr, "vault_unlock failed\n");
      return 1;
    }
    if (status != 0) {
      std::fprintf(stderr, "argon2 failed (is Debian's argon2 installed?)\n");
      return 1;
    }
  }
  const double ours = median(unlock), theirs = median(peer);
  std::printf("vault_unlock median %.1f ms; argon2 program (same parameters) median %.1f ms; ratio %.2f (goal <= 1.2)\n",
              ours, theirs, ours / theirs);
  return 0;
}
