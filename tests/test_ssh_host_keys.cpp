// Host-key verification against ~/.ssh/known_hosts with a real OpenSSH
// server: first use, files written by the OpenSSH client, changed keys,
// strict mode, an unparsable file, and the questions an interactive connect
// asks.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Cuts a public key line at its second space, so "ssh-ed25519 AAAA me@box" becomes "ssh-ed25519
// AAAA", the part a known_hosts line holds. A line with fewer than two spaces comes back whole,
// because the last find then gives npos.
std::string two_fields(const std::string& public_line) {
  return public_line.substr(0, public_line.find(' ', public_line.find(' ') + 1));
}

// Gives each test a server, a home folder with its own .ssh and an app that records events. The
// tests write known_hosts, connect with or without a prompt context, then compare the error text,
// the events and the exact bytes of the file.
class HostKeys : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    // A skip or a fatal failure in the base set-up only leaves that function, so it has to be
    // looked for here before its server and home are used.
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(home.file(".ssh"));
    // The machine's own /etc/ssh files take no part.
    sessions::set_system_known_hosts_files(std::vector<std::string>{system_known_hosts()});
  }
  // The setting is made through a free function and would outlive the fixture, so it is cleared
  // before the next test runs.
  void TearDown() override { sessions::set_system_known_hosts_files(std::nullopt); }
  std::string system_known_hosts() const { return home.file("ssh_known_hosts"); }
  sessions::SshProfile profile() const { return key_profile(sshd); }
  std::string pattern() const { return "[127.0.0.1]:" + std::to_string(sshd.port()); }
  // A missing file reads as "", so a test that expects "" accepts either no file or an empty one.
  std::string known_hosts() const { return std::filesystem::exists(home.known_hosts()) ? read_bytes(home.known_hosts()) : ""; }
  void write_known_hosts(const std::string& text) const { write_bytes(home.known_hosts(), text); }
  // A key of the given type that is not the server's.
  std::string other_key(const std::string& type = "ed25519") const {
    // The counter gives every key its own path (other1, other2 and so on), so a second call in one
    // test does not aim at the first key's file.
    static int made = 0;
    return two_fields(make_key(home.file("other" + std::to_string(++made)), type).public_line);
  }

  // An interactive connect on its own thread, and the questions it asks.
  std::future<Result<sessions::SshSessionPtr>> connect_interactively(sessions::SshProfile p) {
    // The async policy matters: a deferred task would not start before get(), and question() would
    // wait for an event that could not come. The profile is copied into the thread, but `this` is
    // not, so the future must finish before the fixture goes away.
    return std::async(std::launch::async, [this, p] { return ssh_connect(p, sessions::PromptContext{app.handle}); });
  }
  std::optional<RecordedEvent> question() {
    // Takes a host-key-request whichever connect asked it. A test that asks more than once has to
    // tell the questions apart by itself.
    return app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-request"; }, 60s);
  }
  void answer(const RecordedEvent& q, bool accept) {
    // The reqId ties the answer to its question. A failed ASSERT here leaves only this helper, so
    // the test itself carries on.
    ASSERT_EQ(app.call("respond_host_key", {{"reqId", q.payload["reqId"]}, {"accept", accept}}), Json());
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    // The comparison adds 1 or 0. Events pile up over the whole test, so the result counts
    // everything so far and not just the last connect.
    for (auto& e : app.host->events()) n += e.name == name;
    return n;
  }

  TestApp app;
};

TEST_F(HostKeys, FirstUseWithoutAPersonAppendsOpenSshLinesAndTheNextConnectMatches) {
  // The file's last line lacks its line feed: one is put before ours.
  write_known_hosts("other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
  // Without a prompt context nobody can be asked, so an unknown host is recorded and the connect
  // goes on.
  ASSERT_TRUE(ssh_connect(profile()).has_value());
  const std::string expected = "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n" +
                               pattern() + " " + sshd.host_public_key() + "\n";
  EXPECT_EQ(known_hosts(), expected);
  // This time someone could be asked, but the line just written matches, so there is neither a
  // question nor a second line.
  ASSERT_TRUE(ssh_connect(profile(), sessions::PromptContext{app.handle}).has_value());
  EXPECT_EQ(known_hosts(), expected);
  EXPECT_EQ(count("host-key-request") + count("host-key-added"), 0u);
}

TEST_F(HostKeys, AppendedLinesFollowOpenSshsFormat) {
  // These 15 bytes make exactly 20 Base64 characters with no padding. They are not a complete key,
  // and append_known_host still writes them, which is enough to check the form of the line.
  const std::vector<unsigned char> blob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
  auto p = sshd.profile("u");
  p.host = "example.org";
  const std::string path = home.file("new/.ssh/known_hosts");  // folders made as needed
  // Port 22 is written as the bare name and 2222 as "[example.org]:2222", as the two expected
  // lines below show.
  p.port = 22;
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, "ssh-ed25519").has_value());
  p.port = 2222;
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, "ssh-ed25519").has_value());
  ASSERT_TRUE(sessions::append_known_host(path, p, blob, std::nullopt).has_value());  // no name: nothing written
  // Having no path is not an error: the call succeeds, and the file from the earlier calls still
  // holds just its two lines.
  ASSERT_TRUE(sessions::append_known_host(std::nullopt, p, blob, "ssh-ed25519").has_value());
  EXPECT_EQ(read_bytes(path), "example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n[example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n");
  // The folder that append_known_host made must be open to its owner alone.
  EXPECT_EQ(mode_of(home.file("new/.ssh")), 0700u);
  // Appending where no file can be made reports the system's text.
  write_bytes(home.file("plain"), "");
  // "plain" is an ordinary file, so no folder of that name can be made or entered, and the system
  // answers ENOTDIR, number 20.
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
  // This run is what fills known_hosts. If the client failed, there would be no recorded line to
  // match against, hence the fatal checks that follow.
  auto r = run_process(two_keys.ssh_command(kTestUser, key.private_path, home.known_hosts(), "true"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string recorded = known_hosts();
  // "|1|" opens a hashed host name, so the match below has to hash the name with the line's salt
  // and cannot compare plain text.
  ASSERT_TRUE(recorded.starts_with("|1|")) << recorded;
  ASSERT_NE(recorded.find("ssh-ed25519"), std::string::npos) << recorded;

  auto p = two_keys.profile(kTestUser);
  p.auth = "key";
  p.key_path = key.private_path;
  // Strict mode turns an unlisted host into an error. A successful connect therefore proves that
  // the recorded line was found, and not that a new one was quietly added.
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
    // A refusal must leave the old entry alone, since it is the evidence of the change.
    EXPECT_EQ(known_hosts(), old_line);
  }

  const std::string old_line = pattern() + " " + other_key() + "\n";
  write_known_hosts(old_line);
  auto strict = profile();
  strict.strict = true;  // strict governs unknown hosts only: a change is asked
  // The connect blocks on its thread until the question is answered, so the order below is fixed:
  // wait for the question, answer it, then call get(). Calling get() first would only wait for the
  // answer time to run out.
  auto pending = connect_interactively(strict);
  auto q = question();
  // Fatal, because q is dereferenced from here on. If it fails, the future's destructor still
  // waits for the connect to end before the test returns.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["host"], "127.0.0.1");
  EXPECT_EQ(q->payload["port"], sshd.port());
  // `changed` and `unverifiable` are separate flags: here a key was found and differs, while an
  // unparsable file sets only the second.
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
  // The old line still disagrees with the server, but one matching line is enough, so even an
  // unattended connect now succeeds.
  EXPECT_TRUE(ssh_connect(profile()).has_value());
}

TEST_F(HostKeys, AnUnknownHostIsAskedAboutAndTrustedOnlyWhenAccepted) {
  auto pending = connect_interactively(profile());
  auto q = question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["changed"], false);
  EXPECT_EQ(q->payload["unverifiable"], false);
  // Refusing must end the connect with an error and write nothing, so the host is still unknown
  // when the second half begins.
  answer(*q, false);
  auto refused = pending.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "host key not trusted for 127.0.0.1");
  EXPECT_EQ(known_hosts(), "");

  pending = connect_interactively(profile());
  // The first question is still among the recorded events, and question() could return it again.
  // Leaving out its reqId makes this wait for the second connect's question.
  auto q2 = app.host->wait_event([&](const RecordedEvent& e) {
    return e.name == "host-key-request" && e.payload["reqId"] != q->payload["reqId"];
  }, 60s);
  ASSERT_TRUE(q2);
  answer(*q2, true);
  ASSERT_TRUE(pending.get().has_value());
  EXPECT_EQ(known_hosts(), pattern() + " " + sshd.host_public_key() + "\n");
  // The event is waited for and not counted at once, so the test does not depend on its being
  // recorded before the connect returns.
  auto added = app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-added"; });
  ASSERT_TRUE(added);
  // The whole payload is compared, so an extra or a missing field fails too.
  EXPECT_EQ(added->payload, (Json{{"host", "127.0.0.1"}, {"port", sshd.port()},
                                  {"fingerprint", sshd.host_key_fingerprint()}}));
}

TEST_F(HostKeys, StrictModeRefusesAnUnknownHostWithoutAsking) {
  // Known under the bare name only: OpenSSH looks for "[host]:port".
  write_known_hosts("127.0.0.1 " + sshd.host_public_key() + "\n");
  auto p = profile();
  // With strict set, the bare-name line does not help, even though it holds the server's true key.
  p.strict = true;
  const std::string text = "host key for 127.0.0.1 is not in ~/.ssh/known_hosts (strict mode). Fingerprint: " +
                           sshd.host_key_fingerprint();
  auto r = ssh_connect(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text);
  // A prompt context changes nothing for an unknown host in strict mode: the text is the same and
  // no question goes out.
  r = ssh_connect(p, sessions::PromptContext{app.handle});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text);
  EXPECT_EQ(count("host-key-request"), 0u);
}

TEST_F(HostKeys, AnUnparsableFileProvesNothing) {
  // A line about this host whose key is cut short.
  const std::string broken = pattern() + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n";
  // The host name matches and the key cannot be read, so the file can neither confirm the server's
  // key nor show that it changed. An unattended connect has to refuse.
  write_known_hosts(broken);
  auto r = ssh_connect(profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "cannot verify the host key for 127.0.0.1 — ~/.ssh/known_hosts is present but could not be parsed. Fix "
            "or remove the offending entry, then retry.");

  auto pending = connect_interactively(profile());
  auto q = question();
  ASSERT_TRUE(q);
  // The question reports the unreadable file through `unverifiable`. `changed` stays false,
  // because no readable key was there to differ from.
  EXPECT_EQ(q->payload["unverifiable"], true);
  EXPECT_EQ(q->payload["changed"], false);
  answer(*q, true);
  ASSERT_TRUE(pending.get().has_value());
  // Trusted for this connection only.
  EXPECT_EQ(known_hosts(), broken);
  EXPECT_EQ(count("host-key-added"), 0u);
}

TEST_F(HostKeys, NoAnswerInTimeIsARefusal) {
  // Nobody answers in this test, so the wait is cut to half a second. The setting lives in this
  // test's own app and does not reach other tests.
  app.handle.state<sessions::AppState>().questions.set_answer_wait(500ms);
  auto r = ssh_connect(profile(), sessions::PromptContext{app.handle});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "host key not trusted for 127.0.0.1");
  // One request shows that the question was really asked and ran out of time, and that the connect
  // was not refused beforehand.
  EXPECT_EQ(count("host-key-request"), 1u);
}

// What became of one connect, as a person would tell it.
enum class Outcome { Connect, New, Changed, Revoked, Unusable, Unparsable, Other };

// Turns an outcome into a word, so that a failed comparison prints "new" against "changed" and not
// two bare numbers.
std::string outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Connect: return "connect";
    case Outcome::New: return "new";
    case Outcome::Changed: return "changed";
    case Outcome::Revoked: return "revoked";
    case Outcome::Unusable: return "unusable";
    case Outcome::Unparsable: return "unparsable";
    case Outcome::Other: return "other";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new outcome is left out.
  return "?";
}

// The same known_hosts files, the same server, the OpenSSH client as the
// judge: an unattended connect must end as `ssh -o BatchMode=yes -o
// StrictHostKeyChecking=accept-new` ends and leave the same file behind,
// and an interactive one must ask exactly where accept-new would record.
class HostKeysLikeOpenSsh : public HostKeys {
 protected:
  void SetUp() override {
    HostKeys::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // These tests use a second server beside the base fixture's one. It needs its own running
    // check and must be told of the user's key separately.
    ASSERT_TRUE(server.running()) << server.error();
    server.authorize(kTestUser, key.public_line);
  }
  // Like pattern(), but for the server that `target` points to, so a test has to set `target`
  // before it builds its lines.
  std::string name(const std::string& host = "127.0.0.1") const {
    return "[" + host + "]:" + std::to_string(target->port());
  }
  // Writes both files afresh. Call it before each run that must start from the same state, since a
  // run may append to the user's file.
  void put_files(const std::string& user, const std::string& system) const {
    write_known_hosts(user);
    write_bytes(system_known_hosts(), system);
  }

  struct Run {
    // Other means that no known ending was recognised, so an unexpected failure shows up as a
    // mismatch.
    Outcome outcome = Outcome::Other;
    std::string file;  // the user's known_hosts after the run
    std::string said;  // what the client said
  };
  Run run_openssh(const std::string& host) const {
    // No configuration file is read, no question can be asked and only the given key is offered,
    // so the result depends on the two known_hosts files and the server alone.
    auto r = run_process({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                          "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + home.known_hosts(), "-o",
                          "GlobalKnownHostsFile=" + system_known_hosts(), "-i", key.private_path, "-p",
                          std::to_string(target->port()), std::string(kTestUser) + "@" + host, "true"});
    Run run{Outcome::Other, known_hosts(), r.output};
    // Exit status 0 covers both a match and a first use. Only the client's "Permanently added"
    // message tells them apart.
    if (r.status == 0) run.outcome = r.output.find("Permanently added") != std::string::npos ? Outcome::New : Outcome::Connect;
    else if (r.output.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) run.outcome = Outcome::Changed;
    else if (r.output.find("REVOKED HOST KEY DETECTED") != std::string::npos) run.outcome = Outcome::Revoked;
    return run;
  }
  sessions::SshProfile profile_for(const std::string& host) const {
    // Only the host is replaced, so "LocalHost" reaches the same server under a name of different
    // case.
    auto p = key_profile(*target);
    p.host = host;
    return p;
  }
  Run run_unattended(const std::string& host) const {
    // A successful connect does not say whether it recorded the host, so the file is kept for
    // comparison: unchanged means Connect, anything else means New.
    const std::string before = known_hosts();
    auto r = ssh_connect(profile_for(host));
    Run run{Outcome::Other, known_hosts(), r ? "" : r.error()};
    // The order of the text checks matters. The unparsable text also starts with "cannot verify
    // the host key for ", so it has to be recognised before that prefix is taken to mean Unusable.
    if (r) run.outcome = run.file == before ? Outcome::Connect : Outcome::New;
    else if (run.said.starts_with("REMOTE HOST KEY CHANGED for ")) run.outcome = Outcome::Changed;
    else if (run.said.starts_with("REVOKED HOST KEY for ")) run.outcome = Outcome::Revoked;
    else if (run.said.find("could not be parsed") != std::string::npos) run.outcome = Outcome::Unparsable;
    else if (run.said.starts_with("cannot verify the host key for ")) run.outcome = Outcome::Unusable;
    return run;
  }
  // An interactive connect whose question, if any, is refused: Changed or
  // New by the question's `changed`, else how the connect ended.
  Run run_interactive(const std::string& host, std::optional<RecordedEvent>* asked = nullptr) {
    // Earlier questions stay in the event list, so only a count above this one shows that the
    // present connect has asked.
    const std::size_t seen = count("host-key-request");
    auto pending = connect_interactively(profile_for(host));
    Run run;
    std::optional<RecordedEvent> q;
    // The connect may end without asking. Checking both the future and the count every 10 ms
    // avoids sitting out the 60 seconds question() would wait.
    while (pending.wait_for(10ms) != std::future_status::ready) {
      if (count("host-key-request") == seen) continue;
      // The loop keeps overwriting q, so the last request wins. At least one exists here, because
      // the count has moved, which makes the dereference below valid.
      for (auto& e : app.host->events())
        if (e.name == "host-key-request") q = e;  // the newest
      answer(*q, false);
      break;
    }
    auto r = pending.get();
    run.file = known_hosts();
    // The question is looked at before the result: refusing it makes the connect fail too, and
    // what matters is what was asked.
    if (q) run.outcome = q->payload["changed"] == true ? Outcome::Changed : Outcome::New;
    else if (r) run.outcome = Outcome::Connect;
    else if (r.error().starts_with("REVOKED HOST KEY for ")) run.outcome = Outcome::Revoked;
    if (!r) run.said = r.error();
    // The caller gets an empty optional when nothing was asked, and so can tell that from a
    // refused question.
    if (asked) *asked = q;
    return run;
  }

  Sshd server{Sshd::Options{.host_key_types = {"ed25519", "rsa"}}};
  // Tests may point this at another server, which has to live until the last run that uses it.
  const Sshd* target = &server;  // the server the runs go to
};

TEST_F(HostKeysLikeOpenSsh, EveryKnownHostsCaseEndsAsTheOpenSshClientEnds) {
  const std::string ed = server.host_public_key("ed25519");
  const std::string rsa = server.host_public_key("rsa");
  const std::string other = other_key();
  const std::string other_ecdsa = other_key("ecdsa");
  const std::string n = name();
  auto hashed = [&](const std::string& line) {
    // ssh-keygen hashes the names in place, so the one path can be reused: each result is read
    // back before the next call. The check is an EXPECT because an ASSERT cannot stand in a lambda
    // that returns a value.
    const std::string path = home.file("to-hash");
    write_bytes(path, line);
    EXPECT_EQ(run_process({"ssh-keygen", "-q", "-H", "-f", path}).status, 0);
    return read_bytes(path);
  };
  std::string long_list;
  // Adds names until the text reaches 10240 bytes. It ends in a comma, so a row can append one
  // more name directly and make it the last of the list.
  for (int i = 0; long_list.size() < 10 * 1024; ++i) long_list += "host" + std::to_string(i) + ".example.net,";
  using enum Outcome;
  // A row holds both files and the ending expected of each client. For example,
  // "[127.0.0.*]:port,!name" matches by its wildcard, but the negated name takes the host out
  // again, so another key on that line gives New and not Changed.
  struct Row {
    std::string what, host, user, system;
    Outcome openssh;
    std::optional<Outcome> ours = std::nullopt;  // where it must differ
  } rows[] = {
      {"empty file", "127.0.0.1", "", "", New},
      {"listed", "127.0.0.1", n + " " + ed + "\n", "", Connect},
      {"comments and blank lines", "127.0.0.1", "# mine\n\n \t\n" + n + " " + ed + "\n", "", Connect},
      {"lines that are not UTF-8", "127.0.0.1", "\xff\xfe\x80 junk\nh\xc3\x28 " + other + "\n" + n + " " + ed + "\n", "",
       Connect},
      {"last line without its line feed", "127.0.0.1", "other.example " + other, "", New},
      {"revoked by a wildcard, also listed", "127.0.0.1", "@revoked * " + ed + "\n" + n + " " + ed + "\n", "", Revoked},
      {"revoked only", "127.0.0.1", "@revoked " + n + " " + ed + "\n", "", Revoked},
      {"another key revoked", "127.0.0.1", "@revoked " + n + " " + other + "\n", "", New},
      {"cert-authority holding the server's key", "127.0.0.1", "@cert-authority " + n + " " + ed + "\n", "", New},
      {"cert-authority beside a listing", "127.0.0.1", "@cert-authority * " + other + "\n" + n + " " + ed + "\n", "",
       Connect},
      {"another key", "127.0.0.1", n + " " + other + "\n", "", Changed},
      {"another key type", "127.0.0.1", n + " " + other_ecdsa + "\n", "", Changed},
      {"case: another key under the name in lower case", "LocalHost", name("localhost") + " " + other + "\n", "",
       Changed},
      {"case: listed in capitals", "LocalHost", name("LOCALHOST") + " " + ed + "\n", "", Connect},
      {"case: a new name is written in lower case", "LocalHost", "", "", New},
      {"wildcard with another key", "127.0.0.1", "[127.0.0.*]:" + std::to_string(server.port()) + " " + other + "\n",
       "", Changed},
      {"question mark", "127.0.0.1", "[127.0.0.?]:" + std::to_string(server.port()) + " " + ed + "\n", "", Connect},
      {"comma list", "127.0.0.1", "other.example," + n + " " + ed + "\n", "", Connect},
      {"negation", "127.0.0.1", "[127.0.0.*]:" + std::to_string(server.port()) + ",!" + n + " " + other + "\n", "",
       New},
      {"bare name is port 22", "127.0.0.1", "127.0.0.1 " + other + "\n", "", New},
      {"hashed, listed", "127.0.0.1", hashed(n + " " + ed + "\n"), "", Connect},
      {"hashed, another key", "127.0.0.1", hashed(n + " " + other + "\n"), "", Changed},
      {"CRLF, listed", "127.0.0.1", n + " " + ed + "\r\n", "", Connect},
      {"CRLF, another key", "127.0.0.1", n + " " + other + "\r\n", "", Changed},
      {"10 KB host list", "127.0.0.1", long_list + n + " " + ed + "\n", "", Connect},
      {"listed after a 10 KB line", "127.0.0.1", long_list + "x " + other + "\n" + n + " " + ed + "\n", "", Connect},
      // OpenSSH checks the RSA key with a SHA-2 signature, which the library
      // cannot: we must neither connect nor call it changed.
      {"RSA only", "127.0.0.1", n + " " + rsa + "\n", "", Connect, Unusable},
      {"RSA and another Ed25519 key", "127.0.0.1", n + " " + rsa + "\n" + n + " " + other + "\n", "", Changed},
      {"two files: listed in the system's", "127.0.0.1", "", n + " " + ed + "\n", Connect},
      {"two files: another key in the system's", "127.0.0.1", "", n + " " + other + "\n", Changed},
      {"two files: new, written to the user's", "127.0.0.1", "", "other.example " + ed + "\n", New},
      {"two files: revoked in the system's", "127.0.0.1", n + " " + ed + "\n", "@revoked * " + ed + "\n", Revoked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    put_files(row.user, row.system);
    const Run theirs = run_openssh(row.host);
    // The expectation is first checked against the real client. If it is wrong, the test stops,
    // since comparing our run with it would prove nothing.
    ASSERT_EQ(outcome_name(theirs.outcome), outcome_name(row.openssh)) << theirs.said;

    // The client may have just recorded the host. Without this reset our run would find that line
    // and report Connect where New is expected.
    put_files(row.user, row.system);
    const Run ours = run_unattended(row.host);
    EXPECT_EQ(outcome_name(ours.outcome), outcome_name(row.ours.value_or(row.openssh))) << ours.said;
    // The files must be equal byte for byte if the user's file was empty, ended in a line feed or
    // gained nothing. Otherwise, with "A" before and "AB" after the client's run, ours must be
    // "A", a line feed, then "B".
    if (row.user.empty() || row.user.ends_with('\n') || theirs.file == row.user) {
      EXPECT_EQ(ours.file, theirs.file);
    } else {
      // OpenSSH glues its line onto a last line that lacks its line feed,
      // spoiling both; we put one in between.
      EXPECT_EQ(ours.file, row.user + "\n" + theirs.file.substr(row.user.size()));
    }

    put_files(row.user, row.system);
    std::optional<RecordedEvent> q;
    // Any question is refused in this run, so the user's file must come out as it went in,
    // whatever the row.
    const Run asked = run_interactive(row.host, &q);
    const Outcome expected = row.ours == Unusable ? New : row.openssh;  // asked as new, saying why
    EXPECT_EQ(outcome_name(asked.outcome), outcome_name(expected)) << asked.said;
    EXPECT_EQ(asked.file, row.user);
    if (q) {
      EXPECT_EQ(q->payload["unverifiable"], false);
      // The note explains why a known key could not be used, so it must be there in the Unusable
      // row and absent from every other question. An empty `ours` compares unequal to Unusable.
      EXPECT_EQ(q->payload.contains("knownKeyNote"), row.ours == Unusable) << q->payload.dump();
    }
  }
}

TEST_F(HostKeysLikeOpenSsh, AHostKnownOnlyByItsRsaKeySaysWhy) {
  // This is the server's real RSA key, so the entry is correct and only cannot be checked.
  // Reporting a change would be a false alarm.
  write_known_hosts(name() + " " + server.host_public_key("rsa") + "\n");
  auto r = ssh_connect(profile_for("127.0.0.1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot verify the host key for 127.0.0.1 — ~/.ssh/known_hosts knows 127.0.0.1 by its ssh-rsa "
                       "key, which cannot be checked here: the SSH library checks RSA host keys only with SHA-1 "
                       "signatures (ssh-rsa), which this server does not offer. The server showed its ssh-ed25519 "
                       "key (" + server.host_key_fingerprint() + "), which no known_hosts line lists: connect "
                       "interactively once to check it.");

  // Someone who checks the Ed25519 key's fingerprint may trust it; from then
  // on it is found.
  auto pending = connect_interactively(profile_for("127.0.0.1"));
  auto q = question();
  ASSERT_TRUE(q);
  // The question treats the shown key as new and leaves it to the note to say that another key is
  // on file.
  EXPECT_EQ(q->payload["changed"], false);
  EXPECT_EQ(q->payload["keyType"], "ssh-ed25519");
  EXPECT_EQ(q->payload["knownKeyNote"],
            "~/.ssh/known_hosts knows 127.0.0.1 by its ssh-rsa key, which cannot be checked here: the SSH library "
            "checks RSA host keys only with SHA-1 signatures (ssh-rsa), which this server does not offer.");
  answer(*q, true);
  ASSERT_TRUE(pending.get().has_value());
  // Accepting counts as adding a host, unlike accepting a changed key, which sends no such event.
  EXPECT_EQ(count("host-key-added"), 1u);
  // The RSA line is still there, but the Ed25519 line written beside it now matches, so nobody
  // needs to be asked.
  EXPECT_TRUE(ssh_connect(profile_for("127.0.0.1")).has_value());
  // And the OpenSSH client still agrees with the file.
  EXPECT_EQ(run_openssh("127.0.0.1").outcome, Outcome::Connect);
}

TEST_F(HostKeysLikeOpenSsh, AServerWithoutAnRsaKeyShowsBothClientsTheSameKey) {
  // Known by an RSA key, but the server has none to show: the OpenSSH client
  // is shown the Ed25519 key too, and calls it a change.
  target = &sshd;
  // Built after `target` is set, because name() takes the port from it.
  const std::string file = name() + " " + other_key("rsa") + "\n";
  write_known_hosts(file);
  const Run theirs = run_openssh("127.0.0.1");
  ASSERT_EQ(outcome_name(theirs.outcome), "changed") << theirs.said;
  // The file is not written again between the runs: a client that reports a change adds nothing to
  // it.
  const Run ours = run_unattended("127.0.0.1");
  EXPECT_EQ(outcome_name(ours.outcome), "changed") << ours.said;
  EXPECT_EQ(ours.file, file);
}

TEST_F(HostKeysLikeOpenSsh, AHostCertificateIsNeitherTrustedNorAChange) {
  // The OpenSSH client checks the certificate against the @cert-authority
  // line and records nothing; the library cannot check certificates, so an
  // unattended connect must not record the plain key either.
  Sshd certified(Sshd::Options{.host_certificate = true});
  ASSERT_TRUE(certified.running()) << certified.error();
  // This server is new to the test, so the user's key must be authorized here as well, or both
  // clients would fail at login.
  certified.authorize(kTestUser, key.public_line);
  target = &certified;
  // The first case has only the authority to go by. The second also lists the plain key, which we
  // can match. In the third the authority line names another host, so both clients take the plain
  // key as new.
  struct Case {
    std::string file;
    Outcome openssh, ours;
  } cases[] = {
      {"@cert-authority * " + certified.host_ca_public_key() + "\n", Outcome::Connect, Outcome::Unusable},
      {"@cert-authority * " + certified.host_ca_public_key() + "\n" + name() + " " + certified.host_public_key() + "\n",
       Outcome::Connect, Outcome::Connect},
      {"@cert-authority other.example " + certified.host_ca_public_key() + "\n", Outcome::New, Outcome::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_known_hosts(c.file);
    const Run theirs = run_openssh("127.0.0.1");
    ASSERT_EQ(outcome_name(theirs.outcome), outcome_name(c.openssh)) << theirs.said;
    // In the third case the client has recorded the host, so the file is put back before our run.
    write_known_hosts(c.file);
    const Run ours = run_unattended("127.0.0.1");
    EXPECT_EQ(outcome_name(ours.outcome), outcome_name(c.ours)) << ours.said;
    // The endings may differ, but the files may not: where the client relied on the certificate
    // and wrote nothing, we must write nothing either.
    EXPECT_EQ(ours.file, theirs.file);
  }
  write_known_hosts(cases[0].file);
  std::optional<RecordedEvent> q;
  // Only the question matters here, so the returned run is dropped. The helper refuses it, which
  // leaves the file alone.
  run_interactive("127.0.0.1", &q);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["changed"], false);
  EXPECT_EQ(q->payload["knownKeyNote"],
            "~/.ssh/known_hosts vouches for 127.0.0.1 through a @cert-authority line, and the SSH library cannot "
            "check host certificates.");
}

TEST_F(HostKeysLikeOpenSsh, BadFilesAreSkippedOrRefusedNeverTrusted) {
  const std::string n = name();
  // Kept as a plain string because mkfifo needs a C string.
  const std::string fifo = home.known_hosts();
  // Bytes that are not UTF-8 do not spoil the good line between them. A broken key blocks the
  // connect if it concerns this host, or if the hashed name cannot be read to tell. One filed
  // under another name does not.
  struct Case {
    std::string what, text;
    Outcome unattended;
  } cases[] = {
      {"not UTF-8 around a listing", "\xc3\x28\xff\n" + n + " " + server.host_public_key() + "\n\xfe\n", Outcome::Connect},
      {"a truncated key for this host", n + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0\n", Outcome::Unparsable},
      {"a hashed name in bad Base64", "|1|not*base64|x= " + other_key() + "\n", Outcome::Unparsable},
      {"a truncated key for another host", "other.example ssh-ed25519 AAAAC3Nza\n", Outcome::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_known_hosts(c.text);
    const Run ours = run_unattended("127.0.0.1");
    EXPECT_EQ(outcome_name(ours.outcome), outcome_name(c.unattended)) << ours.said;
    // A New run appends its line, so only the other endings must leave the text as it was.
    if (c.unattended != Outcome::New) {
      EXPECT_EQ(ours.file, c.text);
    }
    if (c.unattended == Outcome::Unparsable) {
      // The interactive run must report the same doubt as a question, and refusing it must not
      // touch the file.
      std::optional<RecordedEvent> q;
      run_interactive("127.0.0.1", &q);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->payload["unverifiable"], true);
      EXPECT_EQ(known_hosts(), c.text);
    }
  }

  // A FIFO or a folder where the file should be: refused at once, never
  // waited on, never written.
  std::filesystem::remove(home.known_hosts());
  // The path has to be free first, since mkfifo fails where something already exists.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Round 0 meets the FIFO and round 1 the folder; the last two lines of the body make the swap.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "folder" : "FIFO");
    const auto start = std::chrono::steady_clock::now();
    // Connects directly and not through run_unattended, which reads the file before and after:
    // reading a FIFO that nobody writes to would block the test itself.
    auto r = ssh_connect(profile_for("127.0.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "cannot verify the host key for 127.0.0.1 — ~/.ssh/known_hosts is present but could not be parsed. "
              "Fix or remove the offending entry, then retry.");
    // Requests from the cases above and from the previous round are still recorded. Collecting
    // their payloads lets the wait below accept only a question not seen before.
    std::vector<Json> asked;
    for (auto& e : app.host->events()) asked.push_back(e.payload);
    auto pending = connect_interactively(profile_for("127.0.0.1"));
    auto q = app.host->wait_event([&](const RecordedEvent& e) {
      return e.name == "host-key-request" && std::ranges::find(asked, e.payload) == asked.end();
    }, 60s);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->payload["unverifiable"], true);
    answer(*q, true);
    EXPECT_TRUE(pending.get().has_value());  // this connection only
    // Accepting must not replace the odd entry with an ordinary file, so its type is checked after
    // the connect.
    EXPECT_EQ(std::filesystem::status(home.known_hosts()).type(),
              round ? std::filesystem::file_type::directory : std::filesystem::file_type::fifo);
    // Works for both kinds, since the folder is empty. The second round leaves a fresh folder
    // behind.
    std::filesystem::remove(home.known_hosts());
    std::filesystem::create_directory(home.known_hosts());
  }
}

}  // namespace
