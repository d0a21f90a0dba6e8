// Host-key verification against ~/.ssh/known_hosts with a real OpenSSH
// server: first use, files written by the OpenSSH client, changed keys,
// strict mode, an unparsable file, and the questions an interactive connect
// asks.
#include <gtest/gtest.h>

#include <future>

#include "sessions/app_state.h"
#include "sessions/ssh_connect.h"
#include "sessions/ssh_host_keys.h"
#include "support/ssh_server_test.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
using sessions::ssh_connect;

namespace {

std::string two_fields(const std::string& public_line) {
  return public_line.substr(0, public_line.find(' ', public_line.find(' ') + 1));
}

class HostKeys : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(home.file(".ssh"));
  }
  sessions::SshProfile profile() const { return key_profile(sshd); }
  std::string pattern() const { return "[127.0.0.1]:" + std::to_string(sshd.port()); }
  std::string known_hosts() const { return std::filesystem::exists(home.known_hosts()) ? read_bytes(home.known_hosts()) : ""; }
  void write_known_hosts(const std::string& text) const { write_bytes(home.known_hosts(), text); }
  // A key of the given type that is not the server's.
  std::string other_key(const std::string& type = "ed25519") const {
    static int made = 0;
    return two_fields(make_key(home.file("other" + std::to_string(++made)), type).public_line);
  }

  // An interactive connect on its own thread, and the questions it asks.
  std::future<Result<sessions::SshSessionPtr>> connect_interactively(sessions::SshProfile p) {
    return std::async(std::launch::async, [this, p] { return ssh_connect(p, sessions::PromptContext{app.handle}); });
  }
  std::optional<RecordedEvent> question() {
    return app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-request"; }, 60s);
  }
  void answer(const RecordedEvent& q, bool accept) {
    ASSERT_EQ(app.call("respond_host_key", {{"reqId", q.payload["reqId"]}, {"accept", accept}}), Json());
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (auto& e : app.host->events()) n += e.name == name;
    return n;
  }

  TestApp app;
};

TEST_F(HostKeys, FirstUseWithoutAPersonAppendsOpenSshLinesAndTheNextConnectMatches) {
  // The file's last line lacks its line feed: one is put before ours.
  write_known_hosts("other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
  ASSERT_TRUE(ssh_connect(profile()).has_value());
  const std::string expected = "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n" +
                               pattern() + " " + sshd.host_public_key() + "\n";
  EXPECT_EQ(known_hosts(), expected);
  ASSERT_TRUE(ssh_connect(profile(), sessions::PromptContext{app.handle}).has_value());
  EXPECT_EQ(known_hosts(), expected);
  EXPECT_EQ(count("host-key-request") + count("host-key-added"), 0u);
}

TEST_F(HostKeys, AppendedLinesFollowOpenSshsFormat) {
  const std::vector<unsigned char> blob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
  auto p = sshd.profile("u");
  p.host = "example.org";
  const std::string path = home.file("new/.ssh/known_hosts");  // folders made as needed
  p.port = 22;
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, "ssh-ed25519").has_value());
  p.port = 2222;
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, "ssh-ed25519").has_value());
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, std::nullopt).has_value());  // no name: nothing written
  ASSERT_TRUE(sessions::append_known_host(std::nullopt, p, blob, "ssh-ed25519").has_value());
  EXPECT_EQ(read_bytes(path), "example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n[example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n");
  EXPECT_EQ(mode_of(home.file("new/.ssh")), 0700u);
  // Appending where no file can be made reports the system's text.
  write_bytes(home.file("plain"), "");
  auto r = sessions::append_known_host(home.file("plain/known_hosts"), p, blob, "ssh-ed25519");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(HostKeys, AFileWrittenByTheOpenSshClientMatchesSilently) {
  // A server with two host keys: the OpenSSH client records the one it
  // prefers (hashed); we must be shown that one, not the library's favourite.
  Sshd two_keys(Sshd::Options{.host_key_types = {"ed25519", "ecdsa"}});
  ASSERT_TRUE(two_keys.running()) << two_keys.error();
  two_keys.authorize(kTestUser, key.public_line);
  auto r = run_process(two_keys.ssh_command(kTestUser, key.private_path, home.known_hosts(), "true"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string recorded = known_hosts();
  ASSERT_TRUE(recorded.starts_with("|1|")) << recorded;
  ASSERT_NE(recorded.find("ssh-ed25519"), std::string::npos) << recorded;

  auto p = two_keys.profile(kTestUser);
  p.auth = "key";
  p.key_path = key.private_path;
  p.strict = true;
  auto session = ssh_connect(p);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(known_hosts(), recorded);
}

TEST_F(HostKeys, ChangedKeysAreRefusedUnattendedAndAskedWhenSomeoneIsThere) {
  // A key of another type counts as a change too.
  for (const std::string type : {"ed25519", "ecdsa"}) {
    const std::string old_line = pattern() + " " + other_key(type) + "\n";
    write_known_hosts(old_line);
    auto r = ssh_connect(profile());
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_EQ(r.error(),
              "REMOTE HOST KEY CHANGED for 127.0.0.1 — possible man-in-the-middle. Remove the old entry from "
              "~/.ssh/known_hosts to override.");
    EXPECT_EQ(known_hosts(), old_line);
  }

  const std::string old_line = pattern() + " " + other_key() + "\n";
  write_known_hosts(old_line);
  auto strict = profile();
  strict.strict = true;  // strict governs unknown hosts only: a change is asked
  auto pending = connect_interactively(strict);
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["host"], "127.0.0.1");
  EXPECT_EQ(q->payload["port"], sshd.port());
  EXPECT_EQ(q->payload["changed"], true);
  EXPECT_EQ(q->payload["unverifiable"], false);
  EXPECT_EQ(q->payload["keyType"], "ssh-ed25519");
  EXPECT_EQ(q->payload["fingerprint"], sshd.host_key_fingerprint());
  answer(*q, true);
  auto session = pending.get();
  ASSERT_TRUE(session.has_value()) << session.error();
  // The new line beside the old one, and no "added" event for a change.
  EXPECT_EQ(known_hosts(), old_line + pattern() + " " + sshd.host_public_key() + "\n");
  EXPECT_EQ(count("host-key-added"), 0u);
  EXPECT_TRUE(ssh_connect(profile()).has_value());
}

TEST_F(HostKeys, AnUnknownHostIsAskedAboutAndTrustedOnlyWhenAccepted) {
  auto pending = connect_interactively(profile());
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["changed"], false);
  EXPECT_EQ(q->payload["unverifiable"], false);
  answer(*q, false);
  auto refused = pending.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "host key not trusted for 127.0.0.1");
  EXPECT_EQ(known_hosts(), "");

  pending = connect_interactively(profile());
  auto q2 = app.host->wait_event([&](const RecordedEvent& e) {
    return e.name == "host-key-request" && e.payload["reqId"] != q->payload["reqId"];
  }, 60s);
  ASSERT_TRUE(q2);
  answer(*q2, true);
  ASSERT_TRUE(pending.get().has_value());
  EXPECT_EQ(known_hosts(), pattern() + " " + sshd.host_public_key() + "\n");
  auto added = app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-added"; });
  ASSERT_TRUE(added);
  EXPECT_EQ(added->payload, (Json{{"host", "127.0.0.1"}, {"port", sshd.port()},
                                  {"fingerprint", sshd.host_key_fingerprint()}}));
}

TEST_F(HostKeys, StrictModeRefusesAnUnknownHostWithoutAsking) {
  // Known under the bare name only: OpenSSH looks for "[host]:port".
  write_known_hosts("127.0.0.1 " + sshd.host_public_key() + "\n");
  auto p = profile();
  p.strict = true;
  const std::string text = "host key for 127.0.0.1 is not in ~/.ssh/known_hosts (strict mode). Fingerprint: " +
                           sshd.host_key_fingerprint();
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text);
  r = ssh_connect(p, sessions::PromptContext{app.handle});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text);
  EXPECT_EQ(count("host-key-request"), 0u);
}

TEST_F(HostKeys, AnUnparsableFileProvesNothing) {
  const std::string broken = "garbage\n";  // a line the reader stops at
  write_known_hosts(broken);
  auto r = ssh_connect(profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "cannot verify the host key for 127.0.0.1 — ~/.ssh/known_hosts is present but could not be parsed. Fix "
            "or remove the offending entry, then retry.");

  auto pending = connect_interactively(profile());
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["unverifiable"], true);
  EXPECT_EQ(q->payload["changed"], false);
  answer(*q, true);
  ASSERT_TRUE(pending.get().has_value());
  // Trusted for this connection only.
  EXPECT_EQ(known_hosts(), broken);
  EXPECT_EQ(count("host-key-added"), 0u);
}

TEST_F(HostKeys, NoAnswerInTimeIsARefusal) {
  app.handle.state<sessions::AppState>().questions.set_answer_wait(500ms);
  auto r = ssh_connect(profile(), sessions::PromptContext{app.handle});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "host key not trusted for 127.0.0.1");
  EXPECT_EQ(count("host-key-request"), 1u);
}

}  // namespace
