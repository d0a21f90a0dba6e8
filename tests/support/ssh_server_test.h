#pragma once
// A GoogleTest fixture for tests that log in to a server of their own: a
// temporary home, a running `Sshd`, the test user, and an Ed25519 key that
// the server authorizes for it. Skips (with the reason) where no test
// server can run; fails when the test user cannot be made.
#include <gtest/gtest.h>

#include <string>

#include "support/sshd.h"

namespace pelko_test {

class SshServerTest : public ::testing::Test {
 protected:
  SshServerTest() = default;
  // A server with further options (configuration lines, host key types).
  explicit SshServerTest(Sshd::Options options) : sshd(std::move(options)) {}

  void SetUp() override {
    if (!sshd.running()) GTEST_SKIP() << sshd.error();
    std::string why;
    ASSERT_TRUE(ensure_test_user(&why)) << why;
    key = make_key(home.file("id_ed25519"));
    sshd.authorize(kTestUser, key.public_line);
  }
  // A profile for `server` that logs in as the test user with `key`.
  pelko_lib::sessions::SshProfile key_profile(const Sshd& server) const {
    auto p = server.profile(kTestUser);
    p.auth = "key";
    p.key_path = key.private_path;
    return p;
  }

  // Writes the server's key into the home's known_hosts, so connects to it
  // ask nothing.
  void trust_server() const { pelko_test::trust_server(home, sshd); }

  TempHome home;
  Sshd sshd;
  KeyPair key;
};

}  // namespace pelko_test
