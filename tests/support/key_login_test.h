#pragma once
// Tests of features that log in to the fixture's sshd with a key use the
// one server fixture under this name.
#include "support/ssh_server_test.h"

namespace pelko_test {
using KeyLoginTest = SshServerTest;
}  // namespace pelko_test
