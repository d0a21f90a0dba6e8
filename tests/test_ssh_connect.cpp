// The connect operation against a real OpenSSH server: the session it
// returns, the address and connect failures, and jump hosts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sessions/ssh_connect.h"
#include "support/sshd.h"

using namespace pelko_lib;
using namespace pelko_test;
using sessions::ssh_connect;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SshConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd.running()) GTEST_SKIP() << sshd.error();
    std::string why;
    ASSERT_TRUE(ensure_test_user(&why)) << why;
    key = make_key(home.file("id_ed25519"));
    sshd.authorize(kTestUser, key.public_line);
  }
  sessions::SshProfile key_profile(const Sshd& server) const {
    auto p = server.profile(kTestUser);
    p.auth = "key";
    p.key_path = key.private_path;
    return p;
  }

  TempHome home;
  Sshd sshd;
  KeyPair key;
};

TEST_F(SshConnect, KeyLoginGivesAnAuthenticatedBlockingSessionWithItsTimeLimit) {
  auto session = ssh_connect(key_profile(sshd));
  ASSERT_TRUE(session.has_value()) << session.error() << "\n" << sshd.log();
  {
    auto l = (*session)->lock();
    EXPECT_NE(libssh2_userauth_authenticated((*session)->raw()), 0);
    EXPECT_EQ(libssh2_session_get_blocking((*session)->raw()), 1);
    EXPECT_EQ(libssh2_session_get_timeout((*session)->raw()), 15000);
  }
  EXPECT_EQ(remote_output(**session, "id -un"), std::string(kTestUser) + "\n");
  // First use without a person to ask: the key is taken as OpenSSH's
  // accept-new would, in OpenSSH's own line format.
  EXPECT_EQ(read_file(home.known_hosts()),
            "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
}

TEST_F(SshConnect, FailuresNameTheStepAndItsSubject) {
  Sshd other;  // started and stopped: its port is free, so nothing listens there
  ASSERT_TRUE(other.running());
  const auto closed_port = other.port();
  other.stop();

  auto p = key_profile(sshd);
  p.port = closed_port;
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused (os error 111)");

  p.host = "::1";
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("connect [::1]:" + std::to_string(closed_port) + ": ")) << r.error();

  p.host = "no-such-host.invalid";
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("resolve no-such-host.invalid: ")) << r.error();
}

}  // namespace
