#pragma once
// What the SSH benchmarks start from: a test server of their own that lets
// the test user in with a fresh Ed25519 key, and the median of a run's
// rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sessions/transport_choice.h"
#include "support/sshd.h"
#include "util/json.h"

namespace pelko_bench {

struct KeyLoginBench {
  pelko_test::TempHome home;
  pelko_test::Sshd sshd;
  pelko_test::KeyPair key;

  // False, with the reason printed after the benchmark's name, when no
  // server or test user can be had here (not root, no sshd).
  bool start(const char* name) {
    std::string why;
    if (!sshd.running() || !pelko_test::ensure_test_user(&why)) {
      std::printf("%s: skipped (%s)\n", name, sshd.running() ? why.c_str() : sshd.error().c_str());
      return false;
    }
    key = pelko_test::make_key(home.file("id_ed25519"));
    sshd.authorize(pelko_test::kTestUser, key.public_line);
    return true;
  }
  // The same as the page sends it in a command's `profile` argument.
  pelko_lib::Json profile_json() const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", pelko_test::kTestUser}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  // The test user with the key.
  pelko_lib::sessions::SshProfile profile() const {
    auto p = sshd.profile(pelko_test::kTestUser);
    p.auth = "key";
    p.key_path = key.private_path;
    return p;
  }
};

// PELKO_BENCH_CIPHER with PELKO_BENCH_MAC (say aes128-ctr and
// hmac-sha2-256) name one setting for both sides: our connections are held
// to it, and the OpenSSH options that do the same come back (`-c`, MACs).
// Nothing when the cipher is not set; both must be named together.
inline std::optional<std::vector<std::string>> forced_algorithms() {
  const char* cipher = std::getenv("PELKO_BENCH_CIPHER");
  const char* mac = std::getenv("PELKO_BENCH_MAC");
  if (!cipher || !*cipher) return std::nullopt;
  if (!mac || !*mac) {
    std::printf("PELKO_BENCH_CIPHER is set without PELKO_BENCH_MAC\n");
    std::exit(2);
  }
  pelko_lib::sessions::force_transport_for_benchmarks(cipher, mac);
  std::printf("both sides held to %s with %s\n", cipher, mac);
  return std::vector<std::string>{"-c", cipher, "-o", std::string("MACs=") + mac};
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace pelko_bench
