// Port forwards: the proxy handshake's byte machine on its own, then local,
// remote and dynamic forwards through the bridge against the real sshd,
// with socat echo servers and python's http.server as targets, curl as the
// proxy client, raw sockets for malformed handshakes, and /proc for what a
// stopped forward leaves behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "forwarding/proxy_handshake.h"
#include "support/loopback.h"
#include "support/ssh_server_test.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
using forwarding::ProxyHandshake;
using forwarding::ProxyKind;
using State = ProxyHandshake::State;

namespace {

// Each int is cut to one byte, so numbers and character literals can be mixed in one list. Zero
// bytes survive too, which a string built from a C literal would lose.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(char(b));
  return out;
}

// ---- the handshake byte machine ----

struct HandshakeCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after another
  // The state after the last chunk that was fed, which need not be the last chunk listed.
  State state;
  std::string reply;  // everything answered, in order
  std::string host;
  // Compared for Ready cases alone, like host and rest. The -1 in refused rows merely fills the
  // place before the reason.
  int port = -1;
  // Compared in every case, so a row that leaves it out also demands that the machine gives no
  // reason.
  std::string reason;
  // What the client sent after its handshake in the same read. It belongs to the tunnel and must
  // come out unchanged.
  std::string rest;
};

std::vector<HandshakeCase> handshake_cases() {
  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The matching
  // answer is version 5 with method 0 chosen.
  const std::string s5_ok_greeting = bytes({5, 1, 0});
  const std::string no_auth = bytes({5, 0});
  // SOCKS4 refusal: a zero byte, code 0x5b, then six bytes of port and address that are left at
  // zero.
  const std::string s4_no = bytes({0, 0x5b, 0, 0, 0, 0, 0, 0});
  // The longest SOCKS4 user id that is accepted. One more byte is refused at once, even though the
  // closing zero has not arrived.
  const std::string user256(256, 'u');
  const std::string connect_head = "CONNECT db1:443 HTTP/1.1\r\nHost: x\r\n\r\n";
  // The text so far is 29 bytes, so 8192 - 29 - 4 = 8159 letters are added, and the blank line's 4
  // bytes bring the head to exactly 8192.
  std::string exact_head = "CONNECT db1:443 HTTP/1.1\r\nX: ";
  exact_head += std::string(8192 - exact_head.size() - 4, 'a') + "\r\n\r\n";
  // 29 + 8200 = 8229 bytes with no blank line at the end, so the refusal has to come from the size
  // while the head is still incomplete.
  std::string long_head = "CONNECT db1:443 HTTP/1.1\r\nX: " + std::string(8200, 'a');
  // Ports in the SOCKS rows are two bytes, high one first: 1, 0xbb is 256 + 187 = 443, and 0x1f,
  // 0x90 is 8080. In the longest-zero-run row the groups are 2001, db8, 0, 0, 1, 0, 0, 0, so the
  // last three zeros are shortened to "::" and the first two are written out. Refused SOCKS5 rows
  // still expect the greeting's answer, because it went out before the request was judged.
  return {
      {"socks5 name", {s5_ok_greeting, bytes({5, 1, 0, 3, 3, 'd', 'b', '1', 1, 0xbb})}, State::Ready, no_auth, "db1", 443},
      {"socks5 only user/password offered", {bytes({5, 1, 2}), bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80})}, State::Ready,
       no_auth, "10.0.0.1", 80},
      {"socks5 greeting and request at once, early data kept",
       {s5_ok_greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 22}) + "hello"}, State::Ready, no_auth, "127.0.0.1", 22,
       "", "hello"},
      {"socks5 one byte at a time", {"\x05", "\x01", std::string(1, '\0'), "\x05", "\x01", std::string(1, '\0'), "\x01",
                                     "\x01", "\x02", "\x03", "\x04", std::string(1, '\0'), "\x50"},
       State::Ready, no_auth, "1.2.3.4", 80},
      {"socks5 ipv6 loopback", {s5_ok_greeting, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
       State::Ready, no_auth, "::1", 8080},
      {"socks5 ipv4-mapped", {s5_ok_greeting, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 1})},
       State::Ready, no_auth, "::ffff:10.1.2.3", 1},
      {"socks5 ipv6 longest zero run", {s5_ok_greeting, bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
       State::Ready, no_auth, "2001:db8:0:0:1::", 1},
      {"socks5 bad request version", {s5_ok_greeting, bytes({4, 1, 0, 1})}, State::Refused, no_auth, "", -1,
       "bad SOCKS5 request version"},
      {"socks5 bind", {s5_ok_greeting, bytes({5, 2, 0, 1})}, State::Refused,
       no_auth + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "", -1, "only CONNECT is supported"},
      {"socks5 address type 2", {s5_ok_greeting, bytes({5, 1, 0, 2})}, State::Refused,
       no_auth + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), "", -1, "unsupported SOCKS5 address type"},
      {"socks5 empty name", {s5_ok_greeting, bytes({5, 1, 0, 3, 0, 0, 80})}, State::Refused, no_auth, "", -1,
       "invalid target host"},
      {"socks5 name not utf-8", {s5_ok_greeting, bytes({5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80})}, State::Refused, no_auth, "",
       -1, "invalid domain"},
      {"socks5 name with a C1 control", {s5_ok_greeting, bytes({5, 1, 0, 3, 3, 'a', 0xc2, 0x85, 0, 80})},
       State::Refused, no_auth, "", -1, "invalid target host"},
      {"socks4", {bytes({4, 1, 0, 80, 10, 0, 0, 1, 'a', 'b', 'c', 0})}, State::Ready, "", "10.0.0.1", 80},
      {"socks4a", {bytes({4, 1, 1, 0xbb, 0, 0, 0, 1, 0, 'd', 'b', '1', 0})}, State::Ready, "", "db1", 443},
      {"socks4 all-zero address is plain socks4", {bytes({4, 1, 0, 80, 0, 0, 0, 0, 0})}, State::Ready, "", "0.0.0.0", 80},
      {"socks4 user id of 256 bytes", {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + user256 + std::string(1, '\0')},
       State::Ready, "", "10.0.0.1", 80},
      {"socks4 user id of 257 bytes", {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + user256 + "u"}, State::Refused, "", "", -1,
       "field too long"},
      {"socks4 bind", {bytes({4, 2, 0, 80, 10, 0, 0, 1})}, State::Refused, s4_no, "", -1, "only CONNECT is supported"},
      {"socks4a name not utf-8", {bytes({4, 1, 0, 80, 0, 0, 0, 9, 0, 0xff, 0})}, State::Refused, "", "", -1,
       "invalid domain"},
      {"http connect", {connect_head + "early"}, State::Ready, "", "db1", 443, "", "early"},
      {"http connect lower case", {"connect db1:443 HTTP/1.1\r\n\r\n"}, State::Ready, "", "db1", 443},
      {"http bracketed ipv6", {"CONNECT [::1]:8080 HTTP/1.1\r\n\r\n"}, State::Ready, "", "::1", 8080},
      {"http bare ipv6 splits at the last colon", {"CONNECT ::1:8080 HTTP/1.1\r\n\r\n"}, State::Ready, "", "::1", 8080},
      {"http plus port", {"CONNECT db1:+443 HTTP/1.1\r\n\r\n"}, State::Ready, "", "db1", 443},
      {"http port 0", {"CONNECT db1:0 HTTP/1.1\r\n\r\n"}, State::Ready, "", "db1", 0},
      {"http head of exactly 8192 bytes", {exact_head}, State::Ready, "", "db1", 443},
      {"http head too large", {long_head}, State::Refused, "", "", -1, "HTTP request head too large"},
      {"http bare LF line ends end the head", {"CONNECT db1:443 HTTP/1.1\nHost: x\n\nearly"}, State::Ready, "", "db1", 443,
       "", "early"},
      {"http CR LF then a bare LF", {"CONNECT db1:443 HTTP/1.1\r\n\n"}, State::Ready, "", "db1", 443},
      {"http one bare LF is no end yet", {"CONNECT db1:443 HTTP/1.1\nHost: x"}, State::NeedMore, ""},
      {"http host not utf-8", {"CONNECT db\xff" "1:443 HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1, "invalid domain"},
      {"http host with a lone continuation byte", {"CONNECT \x80:443 HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1,
       "invalid domain"},
      {"http unbracketed host keeps its colons as a socks name would", {"CONNECT a:b:c:80 HTTP/1.1\r\n\r\n"},
       State::Ready, "", "a:b:c", 80},
      {"socks5 name with colons", {s5_ok_greeting, bytes({5, 1, 0, 3, 5, 'a', ':', 'b', ':', 'c', 0, 80})}, State::Ready,
       no_auth, "a:b:c", 80},
      {"http get", {"GET / HTTP/1.1\r\n\r\n"}, State::Refused, "HTTP/1.1 405 Method Not Allowed\r\n\r\n", "", -1,
       "only HTTP CONNECT is supported"},
      {"http bracket without port", {"CONNECT [::1] HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1, "missing port"},
      {"http bracket unclosed", {"CONNECT [::1:80 HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1, "bad IPv6 authority"},
      {"http port too big", {"CONNECT db1:65536 HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1, "bad port"},
      {"http empty host", {"CONNECT :80 HTTP/1.1\r\n\r\n"}, State::Refused, "", "", -1, "invalid target host"},
      {"tls hello", {bytes({0x16, 3, 1})}, State::Refused, "", "", -1, "unsupported proxy greeting byte 0x16"},
  };
}

TEST(ProxyHandshakeBytes, EveryCase) {
  for (const auto& c : handshake_cases()) {
    // The machine remembers what it was fed, so each case needs a new one.
    ProxyHandshake h;
    ProxyHandshake::Step step;
    std::string replies;
    for (const auto& chunk : c.chunks) {
      step = h.feed(chunk);
      // Answers are gathered over all steps because a SOCKS5 client gets one for its greeting and
      // may get another for its request. Fed one byte at a time, the 13 chunks must still give a
      // single greeting answer.
      replies += step.reply;
      // Ready and Refused are final, so nothing more is fed after them. A row whose machine
      // decides too early is then caught by the comparisons below.
      if (step.state != State::NeedMore) break;
    }
    EXPECT_EQ(step.state, c.state) << c.name << ": " << step.reason;
    EXPECT_EQ(replies, c.reply) << c.name;
    EXPECT_EQ(step.reason, c.reason) << c.name;
    // A refused or unfinished handshake makes no promise about its target, so neither the target
    // nor the leftover bytes are looked at.
    if (c.state == State::Ready) {
      EXPECT_EQ(step.target.host, c.host) << c.name;
      EXPECT_EQ(step.target.port, c.port) << c.name;
      EXPECT_EQ(h.take_rest(), c.rest) << c.name;
    }
  }
}

// The handshake itself never reports success: a Ready step has at most answered the greeting.
// These replies are separate because the outcome depends on reaching the target, which happens
// after the bytes are parsed.
TEST(ProxyHandshakeBytes, FinalReplies) {
  // Ten bytes: version, result code, reserved, address type 1 (IPv4), four address bytes and two
  // port bytes, the last six being zero. The failure reply differs in the code alone.
  EXPECT_EQ(forwarding::proxy_success_reply(ProxyKind::Socks5), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forwarding::proxy_failure_reply(ProxyKind::Socks5), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forwarding::proxy_success_reply(ProxyKind::Socks4), bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forwarding::proxy_failure_reply(ProxyKind::Socks4), bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
  // Just the length is fixed here, not the wording of the success line.
  EXPECT_EQ(forwarding::proxy_success_reply(ProxyKind::HttpConnect).size(), 39u);
  EXPECT_EQ(forwarding::proxy_failure_reply(ProxyKind::HttpConnect), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

// ---- helpers for the live tests ----

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
// Relay threads are named "forward-{id}"; the pools' threads come and go
// on their own clock.
std::size_t relay_threads() {
  std::size_t n = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The read then fails, the name stays
    // empty and the thread is not counted.
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("forward-");
  }
  return n;
}
// The listing opens a descriptor of its own and counts it. That adds the same amount to a count
// taken before and one taken after, so compare two results of this function rather than one with a
// fixed number.
std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// Polls every 10 ms on the caller's thread, so the condition may use the test's locals by
// reference. It should be cheap and free of lasting effects, as it can run many times.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the limit: on a loaded machine the sleep may overrun the end, and the
  // condition may have come true in the meantime.
  return done();
}

// Probes by really connecting, so a forward sees one more client that leaves at once, and may try
// to reach its target for it.
bool port_listens(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a new listener can take the port (as a restarted forward would:
// connections of the old one may linger in TIME_WAIT).
bool port_free(std::uint16_t port) {
  // Binding is a stricter test than connecting: it also fails while a listener still holds the
  // port without accepting anyone.
  const int fd = listen_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Reads until the peer ends the connection (end of stream or reset): true;
// false when it stayed silent for the receive limit instead.
bool ended_by_peer(int fd) {
  // Whatever arrives is thrown away, as callers care just about how the connection ends.
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A receive that times out also returns a negative value but sets another errno, so it counts
    // as still open.
    if (n < 0) return errno == ECONNRESET;
  }
}

// Returns fewer bytes than asked for if the stream ends, fails or times out, so callers must
// compare the result. It leaves bytes beyond n in the socket.
std::string read_exactly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The size is capped at what is still missing. For n = 4 with 3 bytes read, the next call asks
    // for one byte, so the start of a later answer is not swallowed.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, std::size_t(got));
  }
  return out;
}

// A xorshift generator with a fixed start value, so a failing transfer can be repeated with the
// same data. Two calls give the same sequence, and a shorter string is the beginning of a longer
// one. The start value must not be zero, or all output would be zero.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return out;
}

// Clients that stall in their handshake (tests/support/stalled_clients.py),
// and how many it opened and how many the forward has ended.
struct StalledClients {
  // Declared before the process on purpose: members are built in this order, and the process takes
  // its last argument from this path after the parameter has been moved from.
  std::filesystem::path status;
  BackgroundProcess process;
  StalledClients(std::uint16_t port, int count, std::string_view first, std::string_view trickle, int interval_s,
                 std::filesystem::path status_file)
      : status(std::move(status_file)),
        process({"python3", std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/support/stalled_clients.py",
                 std::to_string(port), std::to_string(count), hex(first), hex(trickle), std::to_string(interval_s),
                 status.string()}) {}
  // The bytes go to the script as text because a program argument cannot hold a zero byte. For
  // example, {5, 0xff} is passed as "05ff".
  static std::string hex(std::string_view b) {
    std::string out;
    char two[3];
    // Going through unsigned char keeps 0xff at 255. A signed char would turn it into a negative
    // int with more than two hex digits.
    for (unsigned char c : b) std::snprintf(two, sizeof two, "%02x", c), out += two;
    return out;
  }
  // The status file holds a word and a number, twice: opened first, then closed. While it does not
  // exist yet or is empty, both numbers stay 0, so a caller can poll from the start.
  std::pair<int, int> counts() const {
    std::ifstream in(status);
    std::string opened, closed;
    int o = 0, c = 0;
    in >> opened >> o >> closed >> c;
    return {o, c};
  }
};

// A python or socat server can take long to start on a loaded machine.
constexpr std::chrono::seconds kServerStartLimit{60};

// The fixture for all live tests: a real sshd from the base class, an app to send commands to, and
// target servers started as a test needs them. Members are destroyed in reverse order, so the
// server processes go before the folder the web server serves, and the app goes last.
class ForwardTest : public SshServerTest {
 protected:
  ForwardTest() = default;
  // For test classes that need sshd to run with other settings. The options must be given here
  // because the server is started from them during set-up.
  explicit ForwardTest(Sshd::Options options) : SshServerTest(std::move(options)) {}

  void SetUp() override {
    SshServerTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone. Without this
    // check the lines below would go on with no usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    // Makes the server's key known beforehand. Otherwise each start would raise a host-key-request
    // and wait for an answer that most tests never give.
    trust_server();
    site = std::make_unique<TempDir>();
    std::ofstream(site->path() / "hello.txt") << "hello through the tunnel\n";
  }

  Json profile() const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", kTestUser}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  // Waits up to 60 s for the answer, so use it just for commands that can finish without further
  // help from the test.
  Result<Json> call(const std::string& name, Json args) { return app.call(name, std::move(args), 60s); }
  // Adds the profile to the arguments and returns the new forward's id. A failed start is recorded
  // with the server's log and gives 0, but the test goes on, so callers should assert on the
  // status event that follows.
  std::uint32_t start(const std::string& command, Json args) {
    args["profile"] = profile();
    auto r = call(command, args);
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sshd.log();
    return r ? r->get<std::uint32_t>() : 0;
  }
  // Waits for a status event of this forward in the given state, passing over the first skip
  // matches.
  std::optional<RecordedEvent> status(std::uint32_t id, const std::string& state, std::size_t skip = 0) {
    std::size_t seen = 0;
    return app.host->wait_event(
        [&](const RecordedEvent& e) {
          // The counter stands last in the condition, so it moves for matching events alone. With
          // skip = 1 the first match sees 0 >= 1 and is passed over, and the second sees 1 >= 1
          // and is returned.
          return e.name == "forward-status" && e.payload["id"] == id && e.payload["state"] == state && seen++ >= skip;
        },
        30s);
  }
  // The command also answers null for an id that does not exist, so its answer proves little. The
  // closed event is what shows that the forward has really ended.
  void stop(std::uint32_t id) {
    EXPECT_EQ(call("stop_forward", {{"id", id}}), Result<Json>(Json()));
    EXPECT_TRUE(status(id, "closed")) << "no closed for " << id;
  }
  // An echo server and a web server on free loopback ports.
  std::uint16_t echo_server() {
    const std::uint16_t port = unused_port();
    // With fork, socat gives each connection its own cat, so many clients can be echoed at the
    // same time.
    servers.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    EXPECT_TRUE(wait_listening(port, kServerStartLimit));
    return port;
  }
  std::uint16_t web_server() {
    const std::uint16_t port = unused_port();
    servers.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
        site->path().string()}));
    EXPECT_TRUE(wait_listening(port, kServerStartLimit));
    return port;
  }
  ProcessResult curl(std::vector<std::string> args) {
    // -sS hides the progress display but keeps error messages, and the time limit turns a stuck
    // tunnel into a failed test instead of a hang.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  TestApp app;
  std::unique_ptr<TempDir> site;
  std::vector<std::unique_ptr<BackgroundProcess>> servers;
};

// ---- registry and commands ----

TEST_F(ForwardTest, RegistryListsStopsAndNeverReusesIds) {
  EXPECT_EQ(call("list_forwards", Json::object()), Result<Json>(Json::array()));
  EXPECT_EQ(call("stop_forward", {{"id", 4242}}), Result<Json>(Json()));

  // A failed connect uses up its id and leaves nothing listed.
  Json bad = profile();
  // Nothing listens on this port, so the start fails at the SSH connection, before any forward is
  // set up.
  bad["port"] = unused_port();
  auto failed = call("start_local_forward", {{"profile", bad}, {"localPort", 0}, {"remoteHost", "x"}, {"remotePort", 1}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("connect 127.0.0.1:")) << failed.error();
  EXPECT_EQ(call("list_forwards", Json::object()), Result<Json>(Json::array()));

  // Nothing has to listen on ::1 port 80, because a target is contacted when a client connects and
  // not when the forward starts.
  const auto local = start("start_local_forward", {{"localPort", unused_port()}, {"remoteHost", "::1"}, {"remotePort", 80}});
  // The failed start above took at least id 1, so this one cannot be lower than 2.
  EXPECT_GE(local, 2u);
  ASSERT_TRUE(status(local, "listening"));
  const auto dynamic = start("start_dynamic_forward", {{"localPort", 0}});
  EXPECT_EQ(dynamic, local + 1);
  auto listed = call("list_forwards", Json::object());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The list's order is not part of what is promised, so the entries are told apart by id.
  for (const auto& f : *listed) {
    if (f["id"] == local) {
      EXPECT_EQ(f["kind"], "local");
      EXPECT_TRUE(f["descr"].get<std::string>().ends_with(" \u2192 ::1:80")) << f;
      EXPECT_TRUE(f["descr"].get<std::string>().starts_with("L ")) << f;
    } else {
      // Compares the whole object, so an extra field would fail as well. With local port 0 the
      // description keeps the 0 that was asked for, not the port the system picked.
      EXPECT_EQ(f, Json({{"id", dynamic}, {"kind", "dynamic"}, {"descr", "D 0 \u2192 SOCKS"}}));
    }
  }
  stop(local);
  stop(dynamic);
  EXPECT_EQ(call("stop_forward", {{"id", local}}), Result<Json>(Json()));
  EXPECT_EQ(call("list_forwards", Json::object()), Result<Json>(Json::array()));
}

TEST_F(ForwardTest, AStartWaitingForTheHostKeyIsListedAndCanBeStoppedMeanwhile) {
  // With the server's key forgotten, the start has to ask about it and stays pending until
  // respond_host_key is called.
  std::filesystem::remove(home.known_hosts());
  const std::uint16_t port = unused_port();
  // The callback writes to this by reference and runs later, possibly on another thread, so it
  // must stay alive until the answer has been fetched below.
  std::promise<Result<Json>> answer;
  // Sent without waiting: the blocking helper would sit here until the host key is answered, and
  // that happens further down in this same test.
  ASSERT_TRUE(app.dispatch("start_dynamic_forward", {{"profile", profile()}, {"localPort", port}},
                           [&](Result<Json> r) { answer.set_value(std::move(r)); }));
  auto q = app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-request"; }, 60s);
  ASSERT_TRUE(q);
  auto listed = call("list_forwards", Json::object());
  ASSERT_TRUE(listed && listed->size() == 1u);
  // The start has not answered yet, so the list is the one place to learn the id.
  const auto id = (*listed)[0]["id"].get<std::uint32_t>();
  EXPECT_EQ((*listed)[0]["descr"], "D " + std::to_string(port) + " \u2192 SOCKS");
  // Calls the command directly, since stop() would also wait for the closed event, which cannot
  // come before the host key question is answered.
  EXPECT_EQ(call("stop_forward", {{"id", id}}), Result<Json>(Json()));
  EXPECT_EQ(call("list_forwards", Json::object()), Result<Json>(Json::array()));
  EXPECT_EQ(call("respond_host_key", {{"reqId", q->payload["reqId"]}, {"accept", true}}), Result<Json>(Json()));
  // The connection went on: the start still answers, and its relay, already
  // told to stop, says so and frees everything.
  EXPECT_EQ(answer.get_future().get(), Result<Json>(Json(id)));
  EXPECT_TRUE(status(id, "listening"));
  EXPECT_TRUE(status(id, "closed"));
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0 && port_free(port); }));
}

TEST_F(ForwardTest, ATakenLocalPortFailsWithTheSystemsTextAfterConnecting) {
  // The echo server already holds this port, so the forward's own bind must fail.
  const std::uint16_t port = echo_server();
  auto r = call("start_dynamic_forward", {{"profile", profile()}, {"localPort", port}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
  EXPECT_EQ(call("list_forwards", Json::object()), Result<Json>(Json::array()));
  // The bind is tried when the SSH session already exists, so the failed start has a session to
  // clean up. It ends a little later than the answer, hence the polling.
  EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }));  // the session made for it is gone
}

// ---- local forwards ----

TEST_F(ForwardTest, LocalForwardCarriesManyConnectionsAndStopLeavesNothing) {
  const std::uint16_t target = echo_server();
  // Taken before the start, so the listener, the SSH session and all client connections must be
  // gone before the counts match again.
  const std::size_t fds_before = fd_count();
  const std::uint16_t port = unused_port();
  const auto id = start("start_local_forward", {{"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", target}});
  ASSERT_TRUE(status(id, "listening"));
  EXPECT_EQ(relay_threads(), 1u);

  // Ten clients at once, each with its own data; every one gets its own back.
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 10; ++i) {
    // The port and number are copied because the loop moves on while the task runs.
    clients.push_back(std::async(std::launch::async, [port, i] {
      const std::string data = random_bytes(200000 + std::size_t(i) * 1000);
      int fd = connect_loopback(port);
      if (fd < 0) return false;
      // Sending and receiving run side by side. The echo comes back while data is still going out,
      // so a client that sent everything first could fill the buffers in both directions and wait
      // forever.
      std::thread writer([&] { send_all(fd, data); });
      const std::string back = read_exactly(fd, data.size());
      writer.join();
      ::close(fd);
      return back == data;
    }));
  }
  for (auto& c : clients) EXPECT_TRUE(c.get());

  // A client that half-closes still gets its whole answer, then the end.
  {
    const std::string data = random_bytes(3 * 1024 * 1024);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
      send_all(fd, data);
      ::shutdown(fd, SHUT_WR);
    });
    // Reads up to the end of the stream, so it returns the full data just when the half-close has
    // travelled to the echo server and its end has come back. The reading side must stay open all
    // that time.
    const std::string back = read_to_end(fd);
    writer.join();
    ::close(fd);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }
  {
    // -N makes nc shut down its sending side once its input ends. The echo server then finishes
    // and nc can exit.
    auto nc = run_process({"sh", "-c", "printf 'one line' | nc -N 127.0.0.1 " + std::to_string(port)});
    EXPECT_EQ(nc.output, "one line");
  }

  // A client that stops reading holds neither another client nor the stop.
  int stuck = connect_loopback(port);
  ASSERT_GE(stuck, 0);
  {
    // A small receive buffer makes the way back fill up early. The socket is also made
    // non-blocking, so that the sends below fail when full instead of stopping the test.
    const int small = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(stuck, F_SETFL, O_NONBLOCK);
    const std::string chunk(65536, 'x');
    // Offers up to 400 * 65536 bytes, 25 MiB, and never reads the echo. Failed sends are expected
    // once the buffers are full, so the results are ignored. MSG_NOSIGNAL keeps a closed peer from
    // killing the test with SIGPIPE.
    for (int i = 0; i < 400; ++i) (void)::send(stuck, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "still served");
    EXPECT_EQ(read_exactly(fd, 12), "still served");
    ::close(fd);
  }
  // The stuck client is still connected with unsent data here, so the closed event must not depend
  // on its buffers being emptied.
  stop(id);
  EXPECT_TRUE(port_free(port));
  // The stuck client's connection ends too.
  ::fcntl(stuck, F_SETFL, 0);
  // The socket is blocking again by now, so this waits for the end instead of returning at once
  // because nothing is there to read.
  EXPECT_TRUE(ended_by_peer(stuck));
  ::close(stuck);
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return fd_count() == fds_before; })) << fd_count() << " vs " << fds_before;
  EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }));
}

TEST_F(ForwardTest, LocalForwardToAClosedPortReportsEachConnection) {
  const std::uint16_t closed = unused_port(), port = unused_port();
  const auto id = start("start_local_forward", {{"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", closed}});
  ASSERT_TRUE(status(id, "listening"));
  for (int i = 0; i < 2; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The local side accepts the client before the server has tried the target, so connecting
    // works and the failure shows as an end without any data.
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
    // The i-th round skips i earlier errors. Without that the second round would accept the first
    // one's event.
    auto e = status(id, "error", std::size_t(i));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload["message"], "[-21] Channel open failure (connect failed)");
  }
  // Still listening: a forward reports connections, it does not end for them.
  EXPECT_TRUE(port_listens(port));
  stop(id);
}

TEST_F(ForwardTest, AServerThatDiesUnderTenConnectionsLeavesNothingAfterStop) {
  const std::uint16_t target = echo_server();
  const std::size_t fds_before = fd_count();
  const std::uint16_t port = unused_port();
  const auto id = start("start_local_forward", {{"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", target}});
  ASSERT_TRUE(status(id, "listening"));
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "ping");
    // The round trip proves that this client's channel is open all the way to the target, so the
    // kill below hits ten working connections and not some still being set up.
    EXPECT_EQ(read_exactly(fd, 4), "ping");
    clients.push_back(fd);
  }
  sshd.kill_connections();
  for (int fd : clients) {
    EXPECT_EQ(read_to_end(fd), "");  // each one ends
    ::close(fd);
  }
  // The SSH connection is already dead here. The forward must still accept a stop and report
  // closed.
  stop(id);
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return fd_count() == fds_before; })) << fd_count() << " vs " << fds_before;
}

// ---- dynamic forwards ----

TEST_F(ForwardTest, DynamicForwardServesEveryCurlProxyKind) {
  const std::uint16_t web = web_server();
  const std::uint16_t port = unused_port();
  const auto id = start("start_dynamic_forward", {{"localPort", port}});
  ASSERT_TRUE(status(id, "listening"));
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string by_address = "http://127.0.0.1:" + std::to_string(web) + "/hello.txt";
  const std::string by_name = "http://localhost:" + std::to_string(web) + "/hello.txt";
  // With --socks4 and --socks5 curl resolves names itself, so those get an address. --socks4a and
  // --socks5-hostname pass the name on to the proxy. -p makes curl send CONNECT even for plain
  // http; without it the proxy would get a GET and refuse it.
  const std::vector<std::vector<std::string>> cases = {
      {"--socks4", proxy, by_address},          {"--socks4a", proxy, by_name},
      {"--socks5", proxy, by_address},          {"--socks5-hostname", proxy, by_name},
      {"-p", "-x", "http://" + proxy, by_address}, {"-p", "-x", "http://" + proxy, by_name},
  };
  for (const auto& args : cases) {
    auto r = curl(args);
    EXPECT_EQ(r.output, "hello through the tunnel\n") << args[0] << " " << args.back();
  }
  // Many at once.
  std::vector<std::future<ProcessResult>> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(std::async(std::launch::async, [&] { return curl({"--socks5-hostname", proxy, by_name}); }));
  for (auto& m : many) EXPECT_EQ(m.get().output, "hello through the tunnel\n");
  EXPECT_EQ(relay_threads(), 1u);  // handshakes run on the relay, not on threads of their own
  // A target that refuses: the client hears the failure, no event.
  {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::uint16_t closed = unused_port();
    // The port goes out high byte first: 40000 is 0x9c40 and becomes 0x9c, 0x40. Greeting and
    // request are sent in one go, which the handshake has to split by itself.
    send_all(fd, bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 0xff}));
    // First the greeting's answer, then the general failure reply. The method answer comes before
    // the target is tried, so it is there even though the connection fails.
    EXPECT_EQ(read_to_end(fd), bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    ::close(fd);
  }
  stop(id);
  // Unlike a local forward, whose client just sees its connection end, a proxy client is told of
  // the failure in its own protocol. The forward therefore reports no error for it.
  for (const auto& e : app.host->events())
    if (e.name == "forward-status") {
      EXPECT_NE(e.payload["state"], "error") << e.payload;
    }
}

TEST_F(ForwardTest, DynamicForwardRefusesMalformedHandshakes) {
  const std::size_t fds_before = fd_count();
  const std::uint16_t port = unused_port();
  const auto id = start("start_dynamic_forward", {{"localPort", port}});
  ASSERT_TRUE(status(id, "listening"));
  struct Case {
    const char* name;
    std::string sent;
    // All that the client receives before its connection is closed; empty means that it is closed
    // without a word.
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"tls client hello", bytes({0x16, 3, 1, 0, 0x2e, 1, 0, 0}), ""},
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
      {"socks4 user id of 257 bytes", bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(257, 'u') + std::string(1, '\0'), ""},
      {"socks5 domain not utf-8", bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), bytes({5, 0})},
      {"socks5 bind", bytes({5, 1, 0}) + bytes({5, 2, 0, 1}), bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.sent);
    // Reading to the end checks two things: the exact answer, and that the relay closes the
    // connection after a refusal.
    EXPECT_EQ(read_to_end(fd), c.answer) << c.name;
    ::close(fd);
  }
  // A silent client is closed after ten seconds; others are served meanwhile.
  int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  // Taken after the connect, so the relay may have started its ten seconds slightly earlier. The
  // check below therefore asks for 9 s.
  const auto since = std::chrono::steady_clock::now();
  {
    int fd = connect_loopback(port);
    send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    // Answered while the silent client is still waiting, so one unfinished handshake does not hold
    // up the relay's single thread.
    EXPECT_EQ(read_to_end(fd), "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    ::close(fd);
  }
  EXPECT_TRUE(ended_by_peer(silent));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 9s);
  ::close(silent);
  // One that sends a byte now and then is closed as well: the time is
  // counted from its start, not from its last byte.
  {
    TempDir dir;
    // The first line is complete but the blank line never comes, and an X arrives every 2 s. If
    // each byte restarted the ten seconds, this client would never be closed and the wait below
    // would run out.
    StalledClients trickling(port, 1, "CONNECT db1:443 HTTP/1.1\r\n", "X", 2, dir / "trickling");
    EXPECT_TRUE(eventually([&] { return trickling.counts().second == 1; }, 30s));
  }
  stop(id);
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0 && fd_count() == fds_before; }));
}

TEST_F(ForwardTest, StalledHandshakesNeitherExhaustDescriptorsNorKeepOutARealClient) {
  const std::size_t fds_before = fd_count();
  const std::uint16_t web = web_server();
  const std::uint16_t port = unused_port();
  const auto id = start("start_dynamic_forward", {{"localPort", port}});
  ASSERT_TRUE(status(id, "listening"));
  // Declared before both groups of clients, so that it is destroyed after them and their status
  // files keep their folder.
  TempDir dir;
  // 300 handshakes that never end, more than a 256-descriptor limit holds,
  // each sent a byte every 8 s: a deadline restarted by every byte would
  // keep them all.
  StalledClients socks(port, 150, bytes({5, 0xff}), bytes({0}), 8, dir / "socks");
  // Neither handshake can finish in time. The SOCKS5 greeting above announces 255 methods and gets
  // one byte every 8 s, which would take about 34 minutes. The HTTP head here never gets its blank
  // line.
  StalledClients http(port, 150, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n", "X", 8, dir / "http");
  // The first number counts clients opened so far, so it can reach 150 even if the forward has
  // already ended some of them.
  ASSERT_TRUE(eventually([&] { return socks.counts().first == 150 && http.counts().first == 150; }, 60s));

  // Meanwhile a real proxy client is served and documents are saved.
  auto saves = std::async(std::launch::async, [&] {
    // Runs on a second thread while the proxy clients are served below. Saving needs free
    // descriptors, so it would start to fail if the stalled clients used them all up.
    int failed = 0;
    for (int i = 0; i < 40; ++i) failed += !call("save_settings", {{"settings", {{"round", i}}}}).has_value();
    return failed;
  });
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://localhost:" + std::to_string(web) + "/hello.txt";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl({"--socks5-hostname", proxy, url}).output, "hello through the tunnel\n") << i;
  EXPECT_EQ(curl({"-p", "-x", "http://" + proxy, url}).output, "hello through the tunnel\n");
  // Also waits for the last save, so the load after it does not run against a save still in
  // progress.
  EXPECT_EQ(saves.get(), 0);
  EXPECT_TRUE(call("load_settings", Json::object()).has_value());

  // Every stalled handshake ends, the oldest early to make room, the rest
  // at their deadline; the overload was reported.
  EXPECT_TRUE(eventually([&] { return socks.counts().second == 150 && http.counts().second == 150; }, 60s))
      << socks.counts().second << " " << http.counts().second;
  // Looks at recorded events instead of waiting: all stalled clients have ended by now, so the
  // overload must already have been reported.
  bool reported = false;
  for (const auto& e : app.host->events())
    if (e.name == "forward-status" && e.payload["id"] == id && e.payload["state"] == "error")
      reported |= e.payload["message"].get<std::string>().starts_with("Too many proxy clients");
  EXPECT_TRUE(reported);
  stop(id);
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0 && fd_count() == fds_before; }));
}

// ---- remote forwards ----

TEST_F(ForwardTest, RemoteForwardOnPortZeroReportsThePortAndReachesTheLocalTarget) {
  const std::uint16_t web = web_server();
  const auto id = start("start_remote_forward", {{"remotePort", 0}, {"localHost", "127.0.0.1"}, {"localPort", web}});
  auto listening = status(id, "listening");
  ASSERT_TRUE(listening);
  // The server chose the port because 0 was requested, so the event is the one place where the
  // test can learn it.
  const std::uint16_t remote = listening->payload["port"].get<std::uint16_t>();
  EXPECT_NE(remote, 0);
  EXPECT_TRUE(listening->payload["message"].is_null());
  // The server runs on this machine: its listener is our way in.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(remote) + "/hello.txt"}).output, "hello through the tunnel\n");
  stop(id);
  // The server stops listening once the forward is cancelled.
  EXPECT_TRUE(eventually([&] { return !port_listens(remote); }));
}

TEST_F(ForwardTest, RemoteForwardToANonListeningLocalPortReportsEachConnection) {
  const std::uint16_t closed = unused_port();
  const auto id = start("start_remote_forward", {{"remotePort", 0}, {"localHost", "127.0.0.1"}, {"localPort", closed}});
  auto listening = status(id, "listening");
  ASSERT_TRUE(listening);
  const std::uint16_t remote = listening->payload["port"].get<std::uint16_t>();
  // The connection goes to sshd's listener, which accepts it before this side has tried the local
  // target. The connect therefore works and the end follows.
  int fd = connect_loopback(remote);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  auto e = status(id, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["message"], "local connect: Connection refused (os error 111)");
  stop(id);
}

class RemoteListenRefused : public ForwardTest {
 protected:
  // This sshd setting allows local forwards but not remote ones, so login works and the listen
  // request is refused.
  RemoteListenRefused() : ForwardTest(Sshd::Options{{"ed25519"}, false, false, {"AllowTcpForwarding local"}}) {}
};

TEST_F(RemoteListenRefused, TheRefusalArrivesAsAnErrorAndTheForwardStaysListed) {
  // The start still succeeds and gives an id; the refusal comes afterwards as an event.
  const auto id = start("start_remote_forward", {{"remotePort", 0}, {"localHost", "127.0.0.1"}, {"localPort", 1}});
  auto e = status(id, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["message"], "[-32] Unable to complete request for forward-listen");
  // The relay ends by itself after the refusal, without a stop. The entry stays in the list, so
  // that list and running threads differ until the forward is stopped.
  EXPECT_TRUE(eventually([&] { return relay_threads() == 0; }));
  auto listed = call("list_forwards", Json::object());
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0]["descr"], "R 0 \u2192 127.0.0.1:1");
  // Calls the command directly because no closed event follows here, and stop() would wait for
  // one. The loop below checks that error is the one state ever reported.
  EXPECT_EQ(call("stop_forward", {{"id", id}}), Result<Json>(Json()));
  for (const auto& ev : app.host->events())
    if (ev.name == "forward-status") {
      EXPECT_EQ(ev.payload["state"], "error");
    }
}

// With this setting sshd lets the client choose the address to listen on. The listener's address
// therefore shows what was really asked for, where the default setting would force loopback
// anyway.
class GatewayPortsClientSpecified : public ForwardTest {
 protected:
  GatewayPortsClientSpecified()
      : ForwardTest(Sshd::Options{{"ed25519"}, false, false, {"GatewayPorts clientspecified"}}) {}
};

TEST_F(GatewayPortsClientSpecified, TheServerStillListensOnLoopbackOnly) {
  const std::uint16_t web = web_server();
  const auto id = start("start_remote_forward", {{"remotePort", 0}, {"localHost", "127.0.0.1"}, {"localPort", web}});
  auto listening = status(id, "listening");
  ASSERT_TRUE(listening);
  const std::string port = std::to_string(listening->payload["port"].get<int>());
  // Lists listening TCP sockets on this port, without a header and with numeric addresses, so the
  // output can be searched for plain text.
  auto ss = run_process({"ss", "-Htln", "sport = :" + port});
  EXPECT_NE(ss.output.find("127.0.0.1:" + port), std::string::npos) << ss.output;
  // Both ways of showing a listener on all interfaces must be missing, since a loopback listener
  // alone would not rule out a second, wider one.
  EXPECT_EQ(ss.output.find("0.0.0.0:" + port), std::string::npos) << ss.output;
  EXPECT_EQ(ss.output.find("*:" + port), std::string::npos) << ss.output;
  stop(id);
}

}  // namespace
