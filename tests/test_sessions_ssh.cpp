// SSH shell sessions against a real OpenSSH server of the test's own: held
// command sessions, exit codes and signals, interactive shells, tmux
// persistence, big input while output flows, close during a flood, a page
// that falls behind, keepalives and a server that stops answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "sessions/app_state.h"
#include "sessions/ssh_connect.h"
#include "support/session_watch.h"
#include "support/ssh_server_test.h"
#include "support/sshd.h"
#include "transports/ssh_liveness.h"
#include "transports/ssh_shell.h"
#include "util/encoding.h"
#include "util/flow_gate.h"
#include "util/shell_quote.h"

using namespace pelko_lib;
using namespace pelko_test;
namespace fs = std::filesystem;

namespace {

// A listening Unix socket at path, standing in for an agent; -1 if it cannot be made.
int listen_unix(const std::string& path) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the tests start. On success the caller owns
  // it and has to close it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy is cut to the size of sun_path and ends with a zero byte, whatever the length of the
  // path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind creates the socket file, so the path must not exist yet; a leftover file there makes the
  // function return -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SshShell, TmuxSessionNames) {
  sessions::SshProfile p;
  p.username = "deploy";
  p.host = "10.0.0.5";
  p.port = 22;
  EXPECT_EQ(transports::ssh_tmux_session_name(p), "pelko-deploy-10-0-0-5-22-ee8b50e8");
  // A name that changed between calls could not lead back to the same tmux session.
  EXPECT_EQ(transports::ssh_tmux_session_name(p), transports::ssh_tmux_session_name(p));
  p.username = "jörg";
  p.host = "::1";
  // The two bytes of "ö" give a single dash, so replacement goes by character. "::1" becomes
  // "--1", and with the separator before it there are three dashes in a row.
  EXPECT_TRUE(transports::ssh_tmux_session_name(p).starts_with("pelko-j-rg---1-22-"));
}

TEST(SshShell, RemoteCommandLines) {
  // A quote inside an argument closes the quoted text, adds an escaped quote and opens it again.
  // The `--` keeps a folder whose name starts with a dash from being read as an option.
  EXPECT_EQ(build_remote_command("/tmp", {"echo", "it's"}), "cd -- '/tmp' && 'echo' 'it'\\''s'");
  // An empty folder means no cd at all, while an empty argument must stay visible as '' or the
  // program would get one argument fewer.
  EXPECT_EQ(build_remote_command("", {"ls", ""}), "'ls' ''");
  // The builder does not check for an empty argv. create_ssh_session refuses one before any
  // command line is needed.
  EXPECT_EQ(build_remote_command("a b", {}), "cd -- 'a b' && ");
  EXPECT_EQ(shell_quote("ünï"), "'ünï'");
}

TEST(SshShell, ASilentLinkIsLostAfterThreeKeepaliveIntervals) {
  using transports::LinkWatch;
  using namespace std::chrono_literals;
  // Every instant is passed in, so the test moves through minutes of link time without sleeping.
  const LinkWatch::Clock::time_point t0{};
  LinkWatch watch(30s, t0);
  // The limit is 3 x 30 = 90 seconds and is itself still alive: at 90 the link holds, at 91 it is
  // lost.
  EXPECT_FALSE(watch.dead(t0 + 90s));
  EXPECT_TRUE(watch.dead(t0 + 91s));
  // Hearing something restarts the count, so the last good moment moves to 60 + 90 = 150.
  watch.heard(t0 + 60s);  // anything from the server
  EXPECT_FALSE(watch.dead(t0 + 150s));
  EXPECT_TRUE(watch.dead(t0 + 151s));
  // Time spent not reading restarts the count as well. Without that, the link would already be
  // dead at 290, long past 150; with it, the limit is 200 + 90 = 290.
  watch.not_reading(t0 + 200s);  // the page was behind until then: silence proved nothing
  EXPECT_FALSE(watch.dead(t0 + 290s));
  EXPECT_EQ(transports::dead_link_message(watch.limit()),
            "connection lost: the server did not answer for 90 seconds");
}

// The base fixture supplies the server, the home folder and the key. This one makes the server a
// known host and wraps the page commands, so that a test can create a session, type into it and
// wait for its end in a few lines.
class SshSessions : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    // The base may have skipped or failed, and a return from it does not stop this function. The
    // server must not be used in that case.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(home.file(".ssh"));
    // The bracketed host with a port is how known_hosts names a server that is not on port 22.
    // With the key listed, connecting raises no host key question that a test would have to
    // answer.
    std::ofstream(home.known_hosts()) << "[127.0.0.1]:" << sshd.port() << " " << sshd.host_public_key() << "\n";
    // A folder the remote user may write to.
    ::chmod(shared.path().c_str(), 0777);
  }

  Json profile(Json extra = Json::object()) const {
    Json p = {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", kTestUser}, {"auth", "key"},
              {"key_path", key.private_path}};
    // An argument written as {} arrives as null, not as an empty object, and update would throw on
    // it. Keys in extra replace the defaults, which is how a test points the profile at another
    // port.
    if (extra.is_object()) p.update(extra);
    return p;
  }
  Result<Json> create(Json extra, Json profile_extra = Json::object()) {
    Json payload = {{"profile", profile(profile_extra)}, {"cols", 80}, {"rows", 24}};
    if (extra.is_object()) payload.update(extra);
    return page_call(app, "create_ssh_session", payload);
  }
  // A failure is recorded without stopping the test and gives 0. The error text and the server log
  // are read only when the check fails, so r.error() is not touched on success.
  std::uint32_t created(Json extra, Json profile_extra = Json::object()) {
    auto r = create(extra, profile_extra);
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sshd.log();
    return r ? r->get<std::uint32_t>() : 0;
  }
  // True means the command was accepted. What the remote side made of the input shows only in
  // later output.
  bool write(std::uint32_t id, const std::string& data) {
    return page_call(app, "write_session", {{"id", id}, {"data", data}}).has_value();
  }
  // Empty when no exit event came within 60 seconds, so callers check it before reading the
  // message.
  std::optional<Json> ended(std::uint32_t id) { return wait_exit(app, id, std::chrono::seconds(60)); }

  // Members are destroyed in reverse order: app goes first, while the folder and the base's server
  // still exist.
  TempDir shared;
  TestApp app;
};

TEST_F(SshSessions, RefusalsBeforeAnyIdAndAFailedConnectUsesOne) {
  // These are an argv with no program, one with an empty program name, and one with a NUL in an
  // argument. The explicit length is needed because a plain literal would end at the NUL.
  for (Json bad : {Json{{"argv", Json::array()}}, Json{{"argv", {""}}}, Json{{"argv", {"a", std::string("b\0", 2)}}}}) {
    auto r = create(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "session argv must have a program and contain no NUL bytes");
  }
  auto r = create({{"argv", {"true"}}, {"cwd", std::string("/t\0", 3)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "starting directory contains NUL");
  // next_id takes an id itself. Getting 1 shows that the four refusals took none.
  EXPECT_EQ(app.handle.state<sessions::AppState>().next_id(), 1u);

  // Starting a server and stopping it again yields a port on which nothing listens any more.
  Sshd other;
  ASSERT_TRUE(other.running());
  auto closed_port = other.port();
  other.stop();
  r = create({}, {{"port", closed_port}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused (os error 111)");
  // The connect that failed used up 2, unlike the refusals above, so the next id is 3.
  EXPECT_EQ(app.handle.state<sessions::AppState>().next_id(), 3u);
}

// A session with an argv runs its command at once, but its output is held back until
// start_session.
TEST_F(SshSessions, CommandIsHeldUntilStartedAndReportsItsEnd) {
  std::string marker = (shared.path() / "ran").string();
  auto id = created({{"argv", {"sh", "-c", "pwd; : > " + marker + "; exit 2"}}, {"cwd", "/tmp"}});
  // The marker is written after pwd, so once it exists the command has run and produced output.
  // The count of zero below is then a real hold and not just an early look.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(session_output_count(app, id), 0u);
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["message"], "process exited with code 2");
  // The line ends in \r\n because the command runs on a terminal, which turns each newline into
  // that pair.
  EXPECT_EQ(session_output(app, id), "/tmp\r\n");

  // Exit code 0 gives a null message. Any other code, or a signal, is put into words.
  struct Case {
    std::vector<std::string> argv;
    Json message;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, nullptr},
      {{"sh", "-c", "kill -KILL $PPID"}, "process killed by signal KILL"},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "process exited with code 3"},
  };
  std::uint32_t last = 0;
  for (auto& c : cases) {
    auto cid = created({{"argv", c.argv}});
    ASSERT_TRUE(page_call(app, "start_session", {{"id", cid}}).has_value());
    auto e = ended(cid);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["message"], c.message) << c.argv.back();
    // Keeps the id of the final case, the one that writes to both streams, for the output check
    // after the loop.
    last = cid;
  }
  // Standard error comes in the same stream as standard output.
  EXPECT_EQ(session_output(app, last), "out\r\nerr\r\n");
}

TEST_F(SshSessions, ClosedBeforeStartNeverReads) {
  // The long sleep keeps the command from ending by itself, so the exit event must come from the
  // close. It carries no message, and the echoed text never reaches the page.
  auto id = created({{"argv", {"sh", "-c", "echo never-seen; sleep 1000"}}});
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  EXPECT_EQ(session_output_count(app, id), 0u);
}

TEST_F(SshSessions, InteractiveShellTypesResizesAndEnds) {
  // Without a local agent, forwarding is declined and the shell opens.
  ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
  ::testing::internal::CaptureStderr();
  // Forwarding is requested while the session is being created, so standard error is captured
  // around this call only.
  auto id = created({{"cwd", "/"}}, {{"forward_agent", true}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("agent forwarding request declined for 127.0.0.1: no local ssh agent (SSH_AUTH_SOCK is not "
                     "set)\n"),
            std::string::npos)
      << err;
  // An interactive shell is not held: its output flows before start_session is called, and the
  // later call is accepted without effect on the test.
  ASSERT_TRUE(write(id, "echo \"[$TERM] $(pwd)\"\r"));
  // The shell starts in the account's folder: cwd is only for commands.
  EXPECT_TRUE(wait_output(app, id, "[xterm-256color] /home/"));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 120}, {"rows", 40}}).has_value());
  // stty prints rows before columns, so cols 120 and rows 40 read "40 120".
  ASSERT_TRUE(write(id, "stty size\r"));
  EXPECT_TRUE(wait_output(app, id, "40 120"));
  ASSERT_TRUE(write(id, "exit 1\r"));
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  // The shell left with code 1, yet there is no message. Only a session with a command of its own
  // reports its exit code.
  EXPECT_TRUE((*exit)["message"].is_null());
}

// The server's agent channels are served from the local agent: `ssh-add -l`
// on the server lists the local keys, and a command signs with one (a login
// through the forwarded agent back to the same server).
TEST_F(SshSessions, AForwardedAgentServesTheLocalKeys) {
  SshAgentProcess agent;
  ASSERT_TRUE(agent.running());
  // Declared after the agent, so the variable is restored before the agent goes away.
  ScopedEnv sock("SSH_AUTH_SOCK", agent.socket());
  // A second key, apart from the one the fixture logs in with: finding it on the server can only
  // come from the agent.
  auto local = make_key(home.file("id_forwarded"));
  ASSERT_TRUE(agent.add(local.private_path));
  sshd.authorize(kTestUser, local.public_line);
  auto listed = run_process({"ssh-keygen", "-lf", local.public_path});
  ASSERT_EQ(listed.status, 0);
  // Cutting before the key type leaves size, fingerprint and comment, the form in which ssh-add -l
  // prints the key as well.
  const std::string fingerprint = listed.output.substr(0, listed.output.find(" (ED25519)"));

  auto id = created({{"argv", {"ssh-add", "-l"}}}, {{"forward_agent", true}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  // ssh-add ends with a non-zero code when it has no keys to list or no agent to ask, so a null
  // message already means the request was served.
  EXPECT_TRUE((*exit)["message"].is_null()) << session_output(app, id);
  EXPECT_NE(session_output(app, id).find(fingerprint), std::string::npos) << session_output(app, id);

  // A signature: ssh on the server logs in again with the forwarded key only.
  const std::string hop = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                          "UserKnownHostsFile=/dev/null -p " + std::to_string(sshd.port()) + " " + kTestUser +
                          "@127.0.0.1 echo signed-through-the-agent";
  // BatchMode stops the inner ssh from asking for a password, so a failed signature ends it with
  // an error instead of leaving it waiting for input.
  id = created({{"argv", {"sh", "-c", hop}}}, {{"forward_agent", true}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null()) << session_output(app, id) << sshd.log();
  EXPECT_NE(session_output(app, id).find("signed-through-the-agent"), std::string::npos) << session_output(app, id);
}

// An agent that is gone when the server asks, or that closes mid-request:
// the request fails on the server, a line says why, and the session goes on.
TEST_F(SshSessions, AForwardedAgentThatIsGoneOrDiesFailsThatRequestOnly) {
  TempDir dir;
  // The folder exists but the socket does not, so connecting to it fails at once.
  const std::string path = (dir.path() / "agent.sock").string();
  ScopedEnv sock("SSH_AUTH_SOCK", path);
  // Nothing listens yet: the agent is gone.
  ::testing::internal::CaptureStderr();
  // The final echo succeeds whatever ssh-add did, so the session itself ends with code 0 and the
  // failure shows only in its output.
  auto id = created({{"argv", {"sh", "-c", "ssh-add -l; echo after=$?"}}}, {{"forward_agent", true}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  // ssh-add gives 1 when a request fails and 2 when it cannot reach an agent. The 1 shows that the
  // server's end of the forwarding was there and only the request failed.
  EXPECT_NE(session_output(app, id).find("after=1"), std::string::npos) << session_output(app, id);
  EXPECT_NE(err.find("agent forwarding for 127.0.0.1: the local agent could not be reached at " + path), std::string::npos)
      << err;

  // An agent that reads the request and dies before it answers.
  const int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  // Serves a single connection and returns, so the join after the session's end has nothing left
  // to wait for.
  std::thread dying([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char request[5];
    // A read may bring fewer bytes than asked for, so the loop goes on until all five are in or
    // the peer is gone.
    for (std::size_t got = 0; got < sizeof request;) {  // the length and the type
      ssize_t n = ::read(fd, request + got, sizeof request - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    ::close(fd);
  });
  ::testing::internal::CaptureStderr();
  id = created({{"argv", {"sh", "-c", "ssh-add -l; echo after=$?"}}}, {{"forward_agent", true}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  exit = ended(id);
  err = ::testing::internal::GetCapturedStderr();
  dying.join();
  ::close(listener);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  EXPECT_NE(session_output(app, id).find("after=1"), std::string::npos) << session_output(app, id);
  EXPECT_NE(err.find("agent forwarding for 127.0.0.1: the local agent closed the connection before answering"),
            std::string::npos)
      << err;
}

// An agent that lists its keys but dies on the signature: the login through
// it fails on the server, a line says why, and the session goes on, its
// next agent request served again.
TEST_F(SshSessions, AForwardedAgentThatDiesMidSignatureFailsThatLoginOnly) {
  SshAgentProcess agent;
  ASSERT_TRUE(agent.running());
  auto local = make_key(home.file("id_dying"));
  ASSERT_TRUE(agent.add(local.private_path));
  sshd.authorize(kTestUser, local.public_line);
  // Between the server's requests and the real agent: every request is
  // relayed, but a signature request closes the connection unanswered.
  TempDir dir;
  const std::string path = (dir.path() / "dying.sock").string();
  const int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  // Raised in the relay thread and read by the test, hence atomic.
  std::atomic<int> signatures_refused{0};
  // An agent message is a four-byte length, highest byte first, and then that many bytes. The
  // frame starts with room for the length alone and grows once it is known: 0 0 0 1 gives length 1
  // and a frame of five bytes.
  auto read_frame = [](int fd, std::string& frame) {
    frame.assign(4, '\0');
    for (std::size_t got = 0; got < frame.size();) {
      ssize_t n = ::read(fd, frame.data() + got, frame.size() - got);
      if (n <= 0) return false;
      got += std::size_t(n);
      // Reads never go past the current frame, so the count stops at exactly 4 once. The length is
      // at least 1, so the loop then carries on with the body.
      if (got == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
        const std::uint32_t length = std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        // A zero length is refused because the caller looks at the type byte right behind the
        // length. The upper bound keeps a bad length from asking for a huge buffer.
        if (length == 0 || length > 256 * 1024) return false;
        frame.resize(4 + length);
      }
    }
    return true;
  };
  auto write_frame = [](int fd, const std::string& frame) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the whole
    // test process. A short write counts as failure.
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  };
  // Clients are served one after another, each with its own connection to the real agent. A
  // refused signature ends only that client's connection, and the loop returns to accept for the
  // next.
  std::thread relay([&] {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) return;
      int real = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::snprintf(to.sun_path, sizeof to.sun_path, "%s", agent.socket().c_str());
      // If the real agent cannot be reached, both sockets are closed and the client simply sees
      // its connection end.
      if (::connect(real, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        constexpr char kSignRequest = 13;
        for (std::string request, answer; read_frame(client, request);) {
          if (request[4] == kSignRequest) {
            ++signatures_refused;
            break;
          }
          // Strictly one answer for each request; a failure on either side drops the client.
          if (!write_frame(real, request) || !read_frame(real, answer) || !write_frame(client, answer)) break;
        }
      }
      ::close(real);
      ::close(client);
    }
  });
  ScopedEnv sock("SSH_AUTH_SOCK", path);
  const std::string hop = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                          "UserKnownHostsFile=/dev/null -o PreferredAuthentications=publickey -p " +
                          std::to_string(sshd.port()) + " " + kTestUser +
                          "@127.0.0.1 echo signed-through-the-agent; echo after=$?; ssh-add -l >/dev/null; "
                          "echo listed=$?";
  ::testing::internal::CaptureStderr();
  // The remote line logs in, prints that status, lists the keys and prints that status too. Ending
  // on an echo gives the session code 0 even though the login failed.
  auto id = created({{"argv", {"sh", "-c", hop}}}, {{"forward_agent", true}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown wakes the accept the relay is blocked in, which then fails and ends the thread.
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // still holds it.
  relay.join();
  ::close(listener);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  const std::string out = session_output(app, id);
  // At least one, since how often ssh asks for a signature is its own affair.
  EXPECT_GE(signatures_refused.load(), 1) << out;
  EXPECT_EQ(out.find("signed-through-the-agent"), std::string::npos) << out;
  // 255 is the status ssh gives for its own errors, so the login failed before the remote echo
  // could run.
  EXPECT_NE(out.find("after=255"), std::string::npos) << out;
  // The listing came after the broken connection, so a later request opened a new one and was
  // answered.
  EXPECT_NE(out.find("listed=0"), std::string::npos) << out;
  EXPECT_NE(err.find("agent forwarding for 127.0.0.1: the local agent closed the connection before answering"),
            std::string::npos)
      << err;
}

TEST_F(SshSessions, BigInputArrivesWholeAndInOrderWhileItsEchoFlows) {
  auto id = created({{"argv", {"sh", "-c", "sha256sum"}}});
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  // Lines of 100 bytes stay well below the limit a terminal puts on one line of input.
  std::string line(99, 'x');
  line += '\n';
  std::string mib;
  while (mib.size() < 1048576) mib += line;
  // The loop overshoots to 10,486 lines, 1,048,600 bytes. Cutting to one byte less than a mebibyte
  // and adding a newline gives exactly 1,048,576 bytes that end at the start of a line.
  mib.resize(1048576 - 1);
  mib += '\n';
  ASSERT_TRUE(write(id, mib));
  // Control-D means end of input only at the start of a line, which the closing newline above
  // ensures. sha256sum then prints its result and ends.
  ASSERT_TRUE(write(id, "\x04"));
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  std::string out = session_output(app, id);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(mib.data()), mib.size());
  // The terminal's echo of the input comes first, so only the end of the output is compared. The
  // lone dash is sha256sum's name for standard input.
  EXPECT_TRUE(out.ends_with(hex_encode(digest) + "  -\r\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

TEST_F(SshSessions, ResizeAndCloseWhileTheRemoteFloods) {
  auto id = created({});
  ASSERT_TRUE(write(id, "yes\r"));
  // The echo of the typed "yes" cannot match this, so the flood has really begun before the resize
  // and close are sent.
  ASSERT_TRUE(wait_output(app, id, "y\r\ny\r\ny\r\n"));
  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 100}, {"rows", 30}}).has_value());
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
}

TEST_F(SshSessions, KilledRemoteShellEndsTheSession) {
  auto id = created({});
  // The closing dot keeps a pid that has arrived only in part from matching as a shorter number.
  // The echo of the typed line has $$ in place of digits and does not match either.
  ASSERT_TRUE(write(id, "echo pid=$$.\r"));
  // The match points into out, so both live outside the lambda and out is left alone once the
  // pattern has been found.
  std::smatch found;
  std::string out;
  const std::regex pid_line("pid=([0-9]+)\\.");
  ASSERT_TRUE(eventually([&] {
    out = session_output(app, id);
    return std::regex_search(out, found, pid_line);
  }));
  pid_t pid = std::stoi(found[1].str());
  // kill gives 0 and negative numbers a wider meaning, and 1 is init, so none of them may reach
  // the call below. The server runs on this machine, which makes the remote pid usable here.
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGKILL);
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  // However the end was noticed, the page is told of it once.
  EXPECT_EQ(exit_count(app, id), 1u);
}

// The pid of the shell's parent: the server's process for this connection.
pid_t server_side_of(TestApp& app, std::uint32_t id) {
  // The caller must already have typed the line that prints ppid= and a dot; this only waits for
  // it. The result is -1 if it does not show up in time.
  std::smatch found;
  const std::regex pid_line("ppid=([0-9]+)\\.");
  std::string out;
  if (!eventually([&] {
        out = session_output(app, id);
        return std::regex_search(out, found, pid_line);
      }))
    return -1;
  return std::stoi(found[1].str());
}

TEST_F(SshSessions, APausedSessionStillTakesInputAndCatchesUpWhole) {
  auto id = created({});
  // From here on the page confirms nothing it receives, as when it has fallen behind.
  app.host->auto_ack = false;
  ASSERT_TRUE(write(id, "seq 1 2000000 | tr -d '\\n'; echo; echo done-$((1+1))\r"));
  auto size = [&] { return session_output(app, id).size(); };
  ASSERT_TRUE(eventually([&] { return size() >= kTerminalFlowMarks.floor_bytes; }));
  // Two sizes taken 600 ms apart must agree: with nothing acknowledged, the reader has to stand
  // still although the remote has far more to send.
  std::size_t before = size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(size(), before) << "the reader went on reading";
  // Input still goes out while nothing is read: the flood is stopped.
  ASSERT_TRUE(write(id, "\x03"));
  // Switched on before the manual acknowledgement, so output arriving right after it is confirmed
  // too and the session does not stall again.
  app.host->auto_ack = true;
  ASSERT_TRUE(page_call(app, "ack_output", {{"sessions", {{id, size()}}}, {"runs", Json::array()}, {"desktops", Json::array()}}).has_value());
  // The sum is worked out by the shell, so "after-4" cannot come from the echo of the typed line.
  ASSERT_TRUE(write(id, "echo after-$((2+2))\r"));
  EXPECT_TRUE(wait_output(app, id, "after-4"));
  // What came before the interrupt came whole: the numbers run on unbroken.
  std::string out = session_output(app, id);
  // These digits are the numbers 1 to 13 run together, which marks where seq's output starts
  // behind the echoed command.
  auto first = out.find("12345678910111213");
  ASSERT_NE(first, std::string::npos);
  std::string run;
  // Stops after 42222, at 200,004 digits. A lost or repeated chunk in that stretch would shift the
  // digits and break the comparison.
  for (int i = 1; run.size() < 200000; ++i) run += std::to_string(i);
  EXPECT_EQ(out.compare(first, run.size(), run), 0);
}

TEST_F(SshSessions, KeepalivesReachTheServer) {
  // A server of its own, because its log has to be detailed enough to show the keepalive requests.
  Sshd verbose(Sshd::Options{.extra_config = {"LogLevel DEBUG1"}});
  ASSERT_TRUE(verbose.running()) << verbose.error();
  verbose.authorize(kTestUser, key.public_line);
  // Appended, so the entry for the fixture's server stays.
  std::ofstream(home.known_hosts(), std::ios::app)
      << "[127.0.0.1]:" << verbose.port() << " " << verbose.host_public_key() << "\n";
  auto id = created({}, {{"port", verbose.port()}});
  // The library sends one when the interval has passed since it last sent
  // anything; the reader judges the link by the answers, so it wants one.
  auto limit = std::chrono::seconds(sessions::kKeepaliveIntervalSeconds + 15);
  // The wait is the keepalive interval plus 15 seconds of slack. The 1 at the end of the text
  // means that an answer is asked for.
  EXPECT_TRUE(eventually([&] { return verbose.log().find("rtype keepalive@libssh2.org want_reply 1") != std::string::npos; },
                         limit))
      << verbose.log();
  // This server is local to the test and is destroyed before the app, so the session is ended
  // first.
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(ended(id));
}

TEST_F(SshSessions, CloseDoesNotWaitForAServerThatStoppedAnswering) {
  auto id = created({});
  ASSERT_TRUE(write(id, "echo ppid=$PPID.\r"));
  pid_t server = server_side_of(app, id);
  ASSERT_GT(server, 1);
  // A stopped process keeps its connection open but answers nothing, so the client meets silence
  // and not a closed link.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  // Well inside the library's 15 s limit on a blocking call.
  auto exit = wait_exit(app, id, std::chrono::seconds(10));
  ::kill(server, SIGCONT);
  // Checked only after the server has been resumed, so a failure here does not leave a stopped
  // process behind.
  ASSERT_TRUE(exit);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

TEST_F(SshSessions, PersistentShellEntersItsTmuxSession) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  // The same user, host and port as the fixture's own profile, so the name worked out here is the
  // one the session uses.
  sessions::SshProfile p = sshd.profile(kTestUser);
  std::string name = transports::ssh_tmux_session_name(p);
  auto id = created({}, {{"persistent", true}});
  // tmux fills in the session name, while the echo of the typed line still shows the placeholder,
  // so only a shell inside tmux can give the expected text.
  ASSERT_TRUE(write(id, "tmux display -p 'in:#{session_name}.'\r"));
  EXPECT_TRUE(wait_output(app, id, "in:" + name + "."));
  // With a command there is no tmux line.
  auto cmd = created({{"argv", {"sh", "-c", "echo \"tmux=[$TMUX]\""}}}, {{"persistent", true}});
  // TMUX is set only inside tmux, so the empty brackets show that the command ran outside it
  // although persistence was asked for.
  ASSERT_TRUE(page_call(app, "start_session", {{"id", cmd}}).has_value());
  ASSERT_TRUE(ended(cmd));
  EXPECT_EQ(session_output(app, cmd), "tmux=[]\r\n");
  // Ending the tmux session ends the client and with it the SSH session.
  ASSERT_TRUE(write(id, "tmux kill-session\r"));
  auto exit = ended(id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
}

}  // namespace
