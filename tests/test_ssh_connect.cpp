// The connect operation against a real OpenSSH server: the session it
// returns, the address and connect failures, and jump hosts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <sodium.h>

#include "sessions/ssh_connect.h"
#include "util/encoding.h"
#include "support/loopback.h"
#include "support/ssh_server_test.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using sessions::ssh_connect;

namespace {

using SshConnect = SshServerTest;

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
  EXPECT_EQ(read_bytes(home.known_hosts()),
            "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
}

// A keepalive the library sends from a blocking wait wants no answer: an
// answer nobody reads would stay queued for the whole session, and the next
// global request (a remote forward's listen) would take the server's refusal
// of the keepalive for its own answer.
TEST_F(SshConnect, AKeepaliveLeavesNoAnswerForALaterGlobalRequestToTake) {
  auto session = ssh_connect(key_profile(sshd));
  ASSERT_TRUE(session.has_value()) << session.error();
  LIBSSH2_SESSION* raw = (*session)->raw();
  {
    auto l = (*session)->lock();
    int next = 0;
    ASSERT_EQ(libssh2_keepalive_send(raw, &next), 0);  // the first one is due at once
  }
  // A command's reads take in whatever the server answered meanwhile.
  EXPECT_EQ(remote_output(**session, "echo ok"), "ok\n");
  auto l = (*session)->lock();
  int bound = 0;
  LIBSSH2_LISTENER* listener = libssh2_channel_forward_listen_ex(raw, "localhost", 0, &bound, 1);
  ASSERT_NE(listener, nullptr) << sessions::last_ssh_error(raw).text();
  EXPECT_GT(bound, 0);
  libssh2_channel_forward_cancel(listener);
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

// Against a server that logs its key exchange: AES-GCM is chosen over the
// server's own first choice (chacha20-poly1305), and the client offers strict
// key exchange, which this server offers too, so both take it.
TEST(SshTransport, AesGcmAndStrictKeyExchange) {
  Sshd server(Sshd::Options{.extra_config = {"LogLevel DEBUG2"}});
  ASSERT_TRUE(server.running()) << server.error();
  TempHome home;
  std::string why;
  ASSERT_TRUE(ensure_test_user(&why)) << why;
  auto key = make_key(home.file("id"));
  server.authorize(kTestUser, key.public_line);
  auto p = server.profile(kTestUser);
  p.auth = "key";
  p.key_path = key.private_path;
  auto session = ssh_connect(p);
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::string log = server.log();
  EXPECT_NE(log.find("kex: client->server cipher: aes128-gcm@openssh.com"), std::string::npos) << log;
  EXPECT_NE(log.find("kex: server->client cipher: aes128-gcm@openssh.com"), std::string::npos) << log;
  const auto client = log.find("peer client KEXINIT proposal");
  ASSERT_NE(client, std::string::npos) << log;
  const auto line = log.find("KEX algorithms: ", client);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("kex-strict-c-v00@openssh.com"), std::string::npos)
      << log;
}

// A server whose algorithms the client has none of fails the handshake with
// a clear text, at once: one that offers only MACs we lack, and one that
// offers only ciphers we do not enable (the CBC modes and 3DES, which the
// library has but no connection offers).
TEST(SshTransport, AServerWithNoCommonAlgorithmFailsTheHandshake) {
  const std::vector<std::vector<std::string>> cases = {
      {"Ciphers aes128-ctr", "MACs umac-128-etm@openssh.com"},
      {"Ciphers aes256-cbc,aes128-cbc,3des-cbc"},
  };
  for (const auto& config : cases) {
    Sshd server(Sshd::Options{.extra_config = config});
    ASSERT_TRUE(server.running()) << server.error();
    TempHome home;
    auto p = server.profile(kTestUser);
    p.auth = "key";
    p.key_path = home.file("id");
    auto r = ssh_connect(p);
    ASSERT_FALSE(r.has_value()) << config[0];
    EXPECT_EQ(r.error(),
              "handshake: [-5] Unable to exchange encryption keys (the server offers no key exchange, host "
              "key, cipher or MAC algorithm that this program has)")
        << config[0] << "\n" << server.log();
  }
}

// A server from before strict key exchange (Debian 12's paramiko, which
// offers AES-CTR only): the client still offers it, the server ignores it,
// and the connection is made as OpenSSH's client would make it; commands
// on its channels, one after another and a large output, arrive whole.
TEST(SshTransport, AServerWithoutStrictKeyExchangeIsReached) {
  TempHome home;
  TempDir dir;
  auto host_key = make_key((dir / "host_key").string());
  auto key = make_key(home.file("id"));
  const auto port_file = dir / "port", log_file = dir / "paramiko.log";
  BackgroundProcess server({"/usr/bin/python3", std::string(std::getenv("PELKO_SOURCE_DIR")) +
                                                    "/tests/support/paramiko_server.py",
                            port_file.string(), host_key.private_path, key.public_path, log_file.string()});
  // The script writes its port file once it listens.
  for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(port_file)) << "paramiko did not start";
  sessions::SshProfile p;
  p.host = "127.0.0.1";
  p.port = std::uint16_t(std::stoi(read_bytes(port_file)));
  p.username = kTestUser;
  p.auth = "key";
  p.key_path = key.private_path;
  auto session = ssh_connect(p);
  ASSERT_TRUE(session.has_value()) << session.error() << "\n" << read_bytes(log_file);
  EXPECT_EQ(remote_output(**session, "echo one"), "one\n");
  EXPECT_EQ(remote_output(**session, "echo two"), "two\n");
  auto bulk = remote_output(**session, "head -c 3000000 /dev/zero");
  ASSERT_TRUE(bulk.has_value());
  EXPECT_EQ(bulk->size(), 3000000u);
  const std::string log = read_bytes(log_file);
  EXPECT_NE(log.find("Cipher: aes128-ctr"), std::string::npos) << log;
  // What the client offered and what paramiko offered back.
  const auto offered = log.find("kex algos: ");
  ASSERT_NE(offered, std::string::npos) << log;
  EXPECT_NE(log.substr(offered, log.find('\n', offered) - offered).find("kex-strict-c-v00@openssh.com"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("kex-strict-s"), std::string::npos) << log;
}

}  // namespace

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (generously) for a condition that follows from an earlier action.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class JumpHosts : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(jump_a.running() && jump_b.running());
    jump_a.authorize(kTestUser, key.public_line);
    jump_b.authorize(kTestUser, key.public_line);
  }
  // The jump host as "localhost": its texts tell it from the target's.
  sessions::SshProfile jump_profile(const Sshd& server) const {
    auto p = key_profile(server);
    p.host = "localhost";
    return p;
  }
  Sshd jump_a, jump_b;
};

TEST_F(JumpHosts, TheTargetIsReachedThroughTheJumpHost) {
  auto p = key_profile(sshd);
  p.jump = sessions::JumpHost(jump_profile(jump_a));
  auto session = ssh_connect(p);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(remote_output(**session, "echo through"), "through\n");
  // Bulk data crosses the bridge whole and unchanged.
  auto bulk = remote_output(**session, "f=/tmp/.pelko-bulk-$$; head -c 3000000 /dev/urandom > $f; "
                                       "sha256sum < $f | cut -c1-64; cat $f; rm -f $f");
  ASSERT_TRUE(bulk && bulk->size() == 65u + 3000000u) << (bulk ? bulk->size() : 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bulk->data() + 65), 3000000);
  EXPECT_EQ(bulk->substr(0, 64), hex_encode(digest));
  EXPECT_EQ(read_bytes(home.known_hosts()),
            "[localhost]:" + std::to_string(jump_a.port()) + " " + jump_a.host_public_key() + "\n" + "[127.0.0.1]:" +
                std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
}

TEST_F(JumpHosts, TwoHopsLiveAsLongAsTheSessionAndEndWithIt) {
  const std::size_t threads_before = thread_count();
  auto hop_b = jump_profile(jump_b);
  hop_b.host = "127.0.0.1";
  hop_b.jump = sessions::JumpHost(jump_profile(jump_a));
  auto p = key_profile(sshd);
  p.jump = sessions::JumpHost(hop_b);
  auto session = ssh_connect(p);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(remote_output(**session, "echo two hops"), "two hops\n");
  EXPECT_EQ(thread_count(), threads_before + 2);  // one bridge per hop
  EXPECT_EQ(jump_a.connections(), 1u);
  EXPECT_EQ(jump_b.connections(), 1u);

  session->reset();  // releasing the target ends both bridges and their sessions
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
  EXPECT_TRUE(eventually([&] { return jump_a.connections() == 0 && jump_b.connections() == 0 && sshd.connections() == 0; }));
}

TEST_F(JumpHosts, AJumpHostsOwnFailureIsReportedUnchanged) {
  auto stranger = make_key(home.file("id_stranger"));
  auto jump = jump_profile(jump_a);
  jump.key_path = stranger.private_path;
  auto p = key_profile(sshd);
  p.jump = sessions::JumpHost(jump);
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "auth failed for pelkotest@localhost: Username/PublicKey combination invalid");
}

TEST_F(JumpHosts, ATargetPortWithNothingBehindItFailsInTheHandshake) {
  Sshd other;
  ASSERT_TRUE(other.running());
  auto p = key_profile(other);
  other.stop();
  p.jump = sessions::JumpHost(jump_profile(jump_a));
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("handshake: [-")) << r.error();
}

TEST_F(JumpHosts, EachHopAsksItsOwnQuestions) {
  pelko_test::TestApp app;
  auto p = key_profile(sshd);
  p.jump = sessions::JumpHost(jump_profile(jump_a));
  auto pending = std::async(std::launch::async, [&] { return ssh_connect(p, sessions::PromptContext{app.handle}); });
  std::set<std::uint32_t> answered;
  std::vector<std::string> hosts;
  for (int i = 0; i < 2; ++i) {
    auto q = app.host->wait_event(
        [&](const pelko_test::RecordedEvent& e) {
          return e.name == "host-key-request" && !answered.contains(e.payload["reqId"].get<std::uint32_t>());
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(q);
    answered.insert(q->payload["reqId"].get<std::uint32_t>());
    hosts.push_back(q->payload["host"].get<std::string>() + ":" + std::to_string(q->payload["port"].get<int>()));
    ASSERT_EQ(app.call("respond_host_key", {{"reqId", q->payload["reqId"]}, {"accept", true}}), Json());
  }
  auto session = pending.get();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(hosts, (std::vector<std::string>{"localhost:" + std::to_string(jump_a.port()),
                                             "127.0.0.1:" + std::to_string(sshd.port())}));
  auto l = (*session)->lock();
  EXPECT_EQ(libssh2_session_get_timeout((*session)->raw()), 15000);
}

}  // namespace
