#pragma once
// A test base for features that log in to the fixture's sshd with a key:
// skips when no server can run here, makes sure the test user exists and
// authorizes a fresh Ed25519 key for it in a temporary home.
#include <gtest/gtest.h>

#include "support/sshd.h"

namespace pelko_test {

class KeyLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd.running()) GTEST_SKIP() << sshd.error();
    std::string why;
    ASSERT_TRUE(ensure_test_user(&why)) << why;
    key = make_key(home.file("id_ed25519"));
    sshd.authorize(kTestUser, key.public_line);
  }

  TempHome home;
  Sshd sshd;
  KeyPair key;
};

}  // namespace pelko_test
