// Authentication against a real OpenSSH server (PAM for passwords and
// keyboard-interactive): key files plain, encrypted and certified, the
// passphrase marker, passwords, prompts, the agent and the fallback order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "sessions/app_state.h"
#include "sessions/ssh_auth.h"
#include "sessions/ssh_connect.h"
#include "support/ssh_server_test.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
using sessions::ssh_connect;

namespace {

const std::string kWho = std::string(kTestUser) + "@127.0.0.1";

class Auth : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Trust the server up front: these tests are about logging in.
    std::filesystem::create_directories(home.file(".ssh"));
    write_bytes(home.known_hosts(), "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
  }
  sessions::SshProfile profile(const std::string& auth) const {
    auto p = sshd.profile(kTestUser);
    p.auth = auth;
    return p;
  }
  KeyPair authorized_key(const std::string& name, const std::string& type = "ed25519", const std::string& pass = "",
                         bool pem = false) {
    auto k = make_key(home.file(name), type, pass, pem);
    sshd.authorize(kTestUser, k.public_line);
    return k;
  }
  // Answers each `ssh-prompt` in turn with the next of `answers` (nothing
  // left: no answer), and records the prompts seen.
  std::future<Result<sessions::SshSessionPtr>> connect_answering(sessions::SshProfile p,
                                                                 std::vector<std::string> answers) {
    auto result = std::async(std::launch::async,
                             [this, p] { return ssh_connect(p, sessions::PromptContext{app.handle}); });
    answer_prompts(std::move(answers));
    return result;
  }
  // Answers each new `ssh-prompt`, `delay` after it was asked.
  void answer_prompts(std::vector<std::string> answers, std::chrono::milliseconds delay = {}) {
    answering = std::async(std::launch::async, [this, answers, delay] {
      std::set<std::uint32_t> answered;
      for (const auto& text : answers) {
        // The predicate runs under the recorder's lock: it reads only `answered`.
        auto e = app.host->wait_event(
            [&](const RecordedEvent& ev) {
              return ev.name == "ssh-prompt" && !answered.contains(ev.payload["reqId"].get<std::uint32_t>());
            },
            60s);
        if (!e) return;
        answered.insert(e->payload["reqId"].get<std::uint32_t>());
        std::this_thread::sleep_for(delay);
        app.call("respond_ssh_prompt", {{"reqId", e->payload["reqId"]}, {"response", text}});
      }
    });
  }
  std::vector<Json> prompts() {
    std::vector<Json> out;
    for (auto& e : app.host->events())
      if (e.name == "ssh-prompt") out.push_back(e.payload);
    return out;
  }

  TestApp app;
  std::future<void> answering;
};

TEST_F(Auth, KeyFilesPlainEncryptedAndBelowHome) {
  auto plain = authorized_key("id_plain");
  auto p = profile("key");
  p.key_path = "~/id_plain";
  EXPECT_TRUE(ssh_connect(p).has_value());

  auto locked = authorized_key("id_locked", "ed25519", "sesame");
  p.key_path = locked.private_path;
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("KEY_PASSPHRASE_REQUIRED: This key is passphrase-protected. Enter its passphrase "
                                    "or add it to your ssh-agent. (" + kWho + ": "))
      << r.error();
  p.passphrase = "";  // empty counts as none
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("KEY_PASSPHRASE_REQUIRED: ")) << r.error();
  p.passphrase = "sesame";
  EXPECT_TRUE(ssh_connect(p).has_value());

  // An encrypted PEM key with the wrong passphrase: the marker again.
  auto pem = authorized_key("id_pem", "ecdsa", "right", true);
  ASSERT_NE(read_bytes(pem.private_path).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  p.key_path = pem.private_path;
  p.passphrase = "wrong";
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("KEY_PASSPHRASE_REQUIRED: ")) << r.error();
  p.passphrase = "right";
  EXPECT_TRUE(ssh_connect(p).has_value());
}

// Key and certificate paths are the user's to choose: one that names a FIFO,
// a device or a huge file is refused unread, with a text that says why,
// rather than waiting on it or reading without end.
TEST_F(Auth, KeyFilesThatAreNoFilesAreRefusedUnread) {
  ScopedEnv sock("SSH_AUTH_SOCK", home.file("no-agent.sock"));
  const std::string fifo = home.file("fifo"), huge = home.file("huge");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(huge, std::ios::binary);
    out.seekp((2ll << 30) - 1);
    out.put('\0');  // 2 GiB, sparse
  }
  auto p = profile("key");
  for (const auto& [key, cert, why] : {std::tuple{fifo, std::string(), fifo + " is not a regular file"},
                                       std::tuple{std::string("/dev/zero"), std::string(), std::string("/dev/zero is not a regular file")},
                                       std::tuple{huge, std::string(), huge + " is larger than 1 MiB"},
                                       std::tuple{key.private_path, fifo, fifo + " is not a regular file"}}) {
    p.key_path = key;
    p.certificate_path = cert;
    auto r = ssh_connect(p);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), "auth failed for " + kWho + ": " + why);
  }
}

TEST_F(Auth, ARefusedKeyNamesUserHostAndTheRefusal) {
  auto stranger = make_key(home.file("id_stranger"));
  auto p = profile("key");
  p.key_path = stranger.private_path;
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth failed for " + kWho + ": ")) << r.error();
  EXPECT_EQ(r.error().find("KEY_PASSPHRASE_REQUIRED"), std::string::npos);

  // A file that is no key at all.
  p.key_path = home.file("missing");
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth failed for " + kWho + ": ")) << r.error();
}

// RSA keys sign with SHA-2 (rsa-sha2-512/256), which current servers take,
// from a file (OpenSSH's and PEM format) and through the agent.
TEST_F(Auth, RsaKeysLogInFromAFileAndThroughTheAgent) {
  auto p = profile("key");
  for (bool pem : {false, true}) {
    auto rsa = authorized_key(pem ? "id_rsa_pem" : "id_rsa", "rsa", "", pem);
    p.key_path = rsa.private_path;
    auto r = ssh_connect(p);
    EXPECT_TRUE(r.has_value()) << (pem ? "PEM: " : "") << r.error() << "\n" << sshd.log();
  }
  SshAgentProcess agent;
  ASSERT_TRUE(agent.running());
  ScopedEnv sock("SSH_AUTH_SOCK", agent.socket());
  auto in_agent = authorized_key("id_rsa_agent", "rsa");
  ASSERT_TRUE(agent.add(in_agent.private_path));
  auto r = ssh_connect(profile("agent"));
  EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sshd.log();
}

TEST_F(Auth, CertificateSignedByTheServersCa) {
  Sshd ca_server(Sshd::Options{.user_ca = true});
  ASSERT_TRUE(ca_server.running()) << ca_server.error();
  write_bytes(home.known_hosts(), "[127.0.0.1]:" + std::to_string(ca_server.port()) + " " +
                                      ca_server.host_public_key() + "\n");
  for (const char* type : {"ecdsa", "ed25519", "rsa"}) {
    auto k = make_key(home.file(std::string("id_cert_") + type), type);  // not in any authorized keys file
    auto p = ca_server.profile(kTestUser);
    p.auth = "key";
    p.key_path = k.private_path;
    EXPECT_FALSE(ssh_connect(p).has_value()) << type;
    p.certificate_path = ca_server.certify(k, kTestUser);
    auto r = ssh_connect(p);
    EXPECT_TRUE(r.has_value()) << type << ": " << r.error() << "\n" << ca_server.log();
  }
}

TEST_F(Auth, PasswordsRightAndWrong) {
  auto p = profile("password");
  p.password = kTestPassword;
  auto r = ssh_connect(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(remote_output(**r, "id -un"), std::string(kTestUser) + "\n");

  p.password = "wrong";
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  // The password's own failure, not the agent fallback's.
  EXPECT_TRUE(r.error().starts_with("auth failed for " + kWho + ": ")) << r.error();
  EXPECT_EQ(r.error().find("agent"), std::string::npos) << r.error();

  p.username = std::string("pelko\0test", 10);
  r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "auth failed for " + p.username +
                           "@127.0.0.1: provided data contained a nul byte and could not be used as as string");
}

TEST_F(Auth, KeyboardInteractiveAsksOnePromptAtATime) {
  auto pending = connect_answering(profile("interactive"), {kTestPassword});
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto seen = prompts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["prompt"], "Password: ");
  EXPECT_EQ(seen[0]["echo"], false);
  EXPECT_TRUE(seen[0]["name"].is_string() && seen[0]["instruction"].is_string());

  // Without a person nothing is asked and nothing is tried.
  r = ssh_connect(profile("interactive"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "auth failed for " + kWho + ": authentication failed");
}

TEST_F(Auth, AWrongAnswerGetsASecondRoundWithNewIds) {
  auto pending = connect_answering(profile("interactive"), {"wrong", "also wrong"});
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth failed for " + kWho + ": ")) << r.error();
  answering.wait();
  auto seen = prompts();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0]["reqId"], seen[1]["reqId"]);
}

// Each prompt has its own wait for the person's answer, which the library's
// limit on one blocking call does not cut short: here that limit is 3 s and
// the answer comes after 8 s (in use, 180 s against answers that may each
// take up to 120 s). The limit is not lower because the server's own replies
// must still come within it on a busy machine.
TEST_F(Auth, AnAnswerSlowerThanTheLibraryLimitStillLogsIn) {
  auto addresses = platform::resolve("127.0.0.1", sshd.port());
  ASSERT_TRUE(addresses && !addresses->empty());
  auto fd = platform::connect_with_timeout(addresses->front(), 5s);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  auto session = sessions::SshSession::create(sessions::Socket(*fd));
  ASSERT_TRUE(session.has_value()) << session.error();
  {
    auto l = (*session)->lock();
    ASSERT_EQ(libssh2_session_handshake((*session)->raw(), (*session)->socket()), 0);
  }
  (*session)->set_timeout(3s);
  answer_prompts({kTestPassword}, 8s);
  // No agent, so the prompts' one round is the only way in: a round cut
  // short by the limit would fail the login.
  ScopedEnv sock("SSH_AUTH_SOCK", home.file("no-agent.sock"));
  auto r = sessions::ssh_authenticate(**session, profile("agent"), sessions::PromptContext{app.handle});
  EXPECT_TRUE(r.has_value()) << r.error();
  answering.wait();
  EXPECT_EQ(prompts().size(), 1u);
  // The limit is the library's again for every later call.
  auto l = (*session)->lock();
  EXPECT_EQ(libssh2_session_get_timeout((*session)->raw()), 3000);
}

TEST_F(Auth, AgentIdentitiesAreOfferedInTurn) {
  SshAgentProcess agent;
  ASSERT_TRUE(agent.running());
  ScopedEnv sock("SSH_AUTH_SOCK", agent.socket());
  auto p = profile("agent");
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "auth failed for " + kWho + ": no identities in the ssh agent were accepted");

  auto first = make_key(home.file("id_a1"));
  auto second = authorized_key("id_a2");
  auto third = make_key(home.file("id_a3"));
  ASSERT_TRUE(agent.add(first.private_path) && agent.add(second.private_path) && agent.add(third.private_path));
  r = ssh_connect(p);
  ASSERT_TRUE(r.has_value()) << r.error();  // only the second one is authorized

  // Any other method text is the agent too; a key fallback reaches it.
  p.auth = "AGENT";
  EXPECT_TRUE(ssh_connect(p).has_value());
  p.auth = "key";
  p.key_path = third.private_path;
  EXPECT_TRUE(ssh_connect(p).has_value());
}

TEST_F(Auth, AnAgentThatIsNotThereSaysSo) {
  ScopedEnv sock("SSH_AUTH_SOCK", home.file("no-agent.sock"));
  auto r = ssh_connect(profile("agent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("auth failed for " + kWho + ": ")) << r.error();
  EXPECT_NE(r.error().find("agent"), std::string::npos) << r.error();
}

TEST(AuthTexts, HomePathsAndEncryptedKeyMarkers) {
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(sessions::expand_home_path("~/.ssh/id"), "/home/someone/.ssh/id");
  EXPECT_EQ(sessions::expand_home_path("~/"), "/home/someone/");
  for (const char* same : {"~", "~\\id", "~other/id", "/abs/~/x", ""}) EXPECT_EQ(sessions::expand_home_path(same), same);

  EXPECT_TRUE(sessions::key_text_is_encrypted("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"));
  EXPECT_TRUE(sessions::key_text_is_encrypted("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n"));
  EXPECT_FALSE(sessions::key_text_is_encrypted("-----BEGIN PRIVATE KEY-----\nMIIB\n"));
  EXPECT_FALSE(sessions::key_text_is_encrypted("-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_FALSE(sessions::key_text_is_encrypted("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"));
  TempDir dir;
  auto plain = make_key((dir / "plain").string());
  auto locked = make_key((dir / "locked").string(), "ed25519", "pw");
  EXPECT_FALSE(sessions::key_text_is_encrypted(read_bytes(plain.private_path)));
  EXPECT_TRUE(sessions::key_text_is_encrypted(read_bytes(locked.private_path)));
  EXPECT_EQ(sessions::private_key_type(read_bytes(locked.private_path)), "ssh-ed25519");
}

}  // namespace
