// The remote-desktop relay end to end: a real sshd, socat on the server's
// loopback as the VNC server (`EXEC:cat` echoes, a one-shot sender ends the
// stream), and the page's side through the bridge; its flow control and
// input lane; and the provisioning scripts against a real x11vnc.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "lib/page_owned.h"
#include "platform/child_process.h"
#include "remote_desktop/desktop_relay.h"
#include "support/key_login_test.h"
#include "support/processes.h"
#include "support/scoped_user.h"
#include "support/session_watch.h"
#include "support/test_app.h"
#include "util/encoding.h"

using namespace pelko_lib;
using namespace std::chrono_literals;
using pelko_test::RecordedEvent;
using pelko_test::TestApp;

namespace {

// Whether something listens on 127.0.0.1:`port` (read from the kernel's
// table, so a one-shot server is not used up by a probe).
bool listening(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// socat on 127.0.0.1 with `peer` as what a connection talks to.
struct Socat {
  explicit Socat(const std::string& options, const std::string& peer) : port(pelko_test::unused_port()) {
    auto c = platform::ChildProcess::spawn(
        {{"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr" + options, peer}, "", {},
         false, false, false});
    if (c) child = std::move(*c);
    ok = c && pelko_test::eventually([&] { return listening(port); }, 10s);
  }
  std::uint16_t port;
  platform::ChildProcess child;
  bool ok = false;
};

std::string sha256(std::string_view bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(digest);
}

std::string random_bytes_of(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

std::string decoded(const Json& data) {
  auto bytes = base64_decode(data.get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

class RemoteDesktop : public pelko_test::KeyLoginTest {
 protected:
  void SetUp() override {
    pelko_test::KeyLoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    trust_server();
  }
  Json profile() const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", pelko_test::kTestUser}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  Result<Json> open(std::uint16_t port) {
    return app.call("remote_desktop_open", {{"profile", profile()}, {"remoteHost", "127.0.0.1"}, {"remotePort", port}});
  }
  Result<Json> send(std::uint32_t id, std::string_view bytes) {
    return app.call("remote_desktop_send", {{"id", id}, {"data", base64_encode(bytes)}});
  }
  std::vector<RecordedEvent> named(const std::string& name, std::uint32_t id) {
    std::vector<RecordedEvent> out;
    for (auto& e : app.host->events())
      if (e.name == name && e.payload["id"] == id) out.push_back(e);
    return out;
  }
  std::optional<RecordedEvent> wait_closed(std::uint32_t id, std::chrono::milliseconds limit = 30s) {
    return app.host->wait_event(
        [&](const RecordedEvent& e) { return e.name == "rd-status" && e.payload["id"] == id && e.payload["state"] == "closed"; },
        limit);
  }

  TestApp app;
};

TEST_F(RemoteDesktop, RefusesBadInputWithTheRelaysTexts) {
  const std::uint16_t nothing = pelko_test::unused_port();
  auto r = open(nothing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open VNC channel to 127.0.0.1:" + std::to_string(nothing) + ": [-")) << r.error();
  auto nul = app.call("remote_desktop_open",
                      {{"profile", profile()}, {"remoteHost", std::string("127.0.0.1\0evil", 14)}, {"remotePort", 5900}});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().ends_with(":5900: host name contains a NUL character")) << nul.error();
  EXPECT_TRUE(app.host->events().empty());

  // The data is decoded before the id is looked at.
  struct Case {
    std::string data, text;
  } cases[] = {
      {"@@@", "Invalid symbol 64, offset 0."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QUJDR", "Invalid input length: 5"},
      {"QUI", "Invalid padding"},
      {"QUI=QUI=", "Invalid symbol 61, offset 3."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJD", "no such remote desktop session"},
      {"", "no such remote desktop session"},
  };
  for (const auto& c : cases) {
    auto sent = app.call("remote_desktop_send", {{"id", 5}, {"data", c.data}});
    ASSERT_FALSE(sent) << c.data;
    EXPECT_EQ(sent.error(), c.text) << c.data;
  }
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", 5}}).value(), Json());
}

TEST_F(RemoteDesktop, SixteenMebibytesGoThereAndBackInOrder) {
  Socat echo(",fork", "EXEC:cat");
  ASSERT_TRUE(echo.ok);
  std::mutex m;
  std::string received;
  app.host->stream_sink = [&](std::string_view, const Json& p) {
    std::lock_guard l(m);
    received += decoded(p["data"]);
  };
  auto first = open(echo.port);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 0);
  auto opened = app.host->wait_event([](const RecordedEvent& e) { return e.name == "rd-status"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, (Json{{"id", 0}, {"state", "open"}, {"message", nullptr}}));

  // Sends in flight together, of sizes from one byte to more than the
  // channel takes at once, answered in order.
  const std::string input = random_bytes_of(16 << 20);
  const std::size_t sizes[] = {1, 1000, 65536, 3 << 20, 4096, 777777};
  std::vector<std::future<Result<Json>>> answers;
  for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
    std::size_t n = std::min(sizes[k % std::size(sizes)], input.size() - at);
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    answers.push_back(promise->get_future());
    app.dispatch("remote_desktop_send", {{"id", 0}, {"data", base64_encode(std::string_view(input).substr(at, n))}},
                 [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    at += n;
  }
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r) << r.error();
  }
  ASSERT_TRUE(pelko_test::eventually([&] {
    std::lock_guard l(m);
    return received.size() >= input.size();
  }, 120s));
  {
    std::lock_guard l(m);
    EXPECT_EQ(received.size(), input.size());
    EXPECT_EQ(sha256(received), sha256(input));
  }

  // A second desktop over its own connection gets the next id.
  auto second = open(echo.port);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 1);

  EXPECT_EQ(app.call("remote_desktop_close", {{"id", 0}}).value(), Json());
  auto closed = wait_closed(0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload, (Json{{"id", 0}, {"state", "closed"}, {"message", "closed by client"}}));
  EXPECT_EQ(send(0, "x").error(), "no such remote desktop session");
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", 0}}).value(), Json());
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", 1}}).value(), Json());
  ASSERT_TRUE(wait_closed(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(named("rd-status", 0).size(), 2u);  // "open", then one "closed"
  // Each desktop's connection ends with its relay.
  EXPECT_TRUE(pelko_test::eventually([&] { return sshd.connections() == 0; }, 10s)) << sshd.connections();
}

TEST_F(RemoteDesktop, EveryByteBeforeTheServersEndIsDeliveredFirst) {
  pelko_test::TempDir dir;
  const std::string payload = random_bytes_of(1 << 20);
  pelko_test::write_bytes(dir / "screen", payload);
  Socat once("", "OPEN:" + (dir / "screen").string() + ",rdonly");
  ASSERT_TRUE(once.ok);
  auto id = open(once.port);
  ASSERT_TRUE(id) << id.error();
  auto closed = wait_closed(*id);
  ASSERT_TRUE(closed);
  const std::string why = closed->payload["message"];
  EXPECT_TRUE(why == "server sent EOF" || why == "server closed the connection") << why;

  std::string got;
  bool data_after_end = false, ended = false;
  for (auto& e : app.host->events()) {
    if (e.name == "rd-data") {
      data_after_end |= ended;
      got += decoded(e.payload["data"]);
    }
    if (e.name == "rd-status" && e.payload["state"] == "closed") ended = true;
  }
  EXPECT_FALSE(data_after_end);
  EXPECT_EQ(sha256(got), sha256(payload));

  EXPECT_EQ(send(*id, "late").error(), "remote desktop session has ended");
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", *id}}).value(), Json());
  EXPECT_EQ(send(*id, "late").error(), "no such remote desktop session");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(named("rd-status", *id).size(), 2u);
}

TEST_F(RemoteDesktop, AReplacedPageClosesItsDesktops) {
  Socat echo(",fork", "EXEC:cat");
  ASSERT_TRUE(echo.ok);
  auto id = open(echo.port);
  ASSERT_TRUE(id) << id.error();
  lib::end_page_owned(app.handle);
  auto closed = wait_closed(*id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload["message"], "closed by client");
  EXPECT_EQ(send(*id, "x").error(), "no such remote desktop session");

  // One that the gone page asked for and that opens only now is closed too.
  auto late = lib::answer_for_current_page(app.handle, "remote_desktop_open", [](Result<Json>) {});
  lib::end_page_owned(app.handle);
  auto next = open(echo.port);
  ASSERT_TRUE(next) << next.error();
  late(*next);
  ASSERT_TRUE(wait_closed(*next));
}

}  // namespace

// ---- flow control and the input lane ---------------------------------------

namespace {

class RemoteDesktopFlow : public RemoteDesktop {};

TEST_F(RemoteDesktopFlow, APageThatFallsBehindPausesTheRelayAndLosesNothing) {
  pelko_test::TempDir dir;
  const std::string payload = random_bytes_of(12 << 20);
  pelko_test::write_bytes(dir / "screen", payload);
  Socat once("", "OPEN:" + (dir / "screen").string() + ",rdonly");
  ASSERT_TRUE(once.ok);
  app.host->auto_ack = false;
  std::mutex m;
  std::string received;
  app.host->stream_sink = [&](std::string_view, const Json& p) {
    std::lock_guard l(m);
    received += decoded(p["data"]);
  };
  auto size = [&] {
    std::lock_guard l(m);
    return received.size();
  };
  auto id = open(once.port);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(pelko_test::eventually([&] { return size() >= kStreamFlowMarks.high_bytes; }, 30s));
  std::this_thread::sleep_for(600ms);
  const std::size_t paused = size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(size(), paused) << "the relay went on reading while the page was behind";
  EXPECT_LE(paused, kStreamFlowMarks.high_bytes + remote_desktop::kReadBufferBytes);
  EXPECT_FALSE(wait_closed(*id, 100ms)) << "the end overtook unread data";

  // Catching up: what arrived is acknowledged, and later output as it comes.
  app.host->auto_ack = true;
  ASSERT_TRUE(app.call("ack_output", {{"sessions", Json::array()}, {"runs", Json::array()},
                                      {"desktops", Json::array({Json::array({*id, paused})})}}));
  ASSERT_TRUE(wait_closed(*id, 60s));
  std::lock_guard l(m);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_EQ(sha256(received), sha256(payload));
}

TEST_F(RemoteDesktopFlow, ClosingAPausedRelayEndsIt) {
  Socat flood(",fork", "SYSTEM:cat /dev/zero");
  ASSERT_TRUE(flood.ok);
  app.host->auto_ack = false;
  std::atomic<std::size_t> bytes{0};
  app.host->stream_sink = [&](std::string_view, const Json& p) { bytes += decoded(p["data"]).size(); };
  auto id = open(flood.port);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(pelko_test::eventually([&] { return bytes.load() >= kStreamFlowMarks.high_bytes; }, 30s));
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", *id}}).value(), Json());
  auto closed = wait_closed(*id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload["message"], "closed by client");
}

// A server that reads nothing: once its socket, the channel's window and the
// relay's queue are full, sends wait on their own lane while the documents'
// commands still answer, and then fail with a clear text.
TEST_F(RemoteDesktopFlow, ASendThatWaitsHoldsUpNeitherDocumentsNorItsOrder) {
  Socat deaf("", "SYSTEM:sleep 600");
  ASSERT_TRUE(deaf.ok);
  auto id = open(deaf.port);
  ASSERT_TRUE(id) << id.error();
  const std::string chunk = base64_encode(random_bytes_of(64 << 10));
  std::mutex m;
  std::vector<std::string> answers;
  constexpr std::size_t kSends = 1000;  // 64 MiB: more than every buffer on the way holds
  for (std::size_t i = 0; i < kSends; ++i)
    app.dispatch("remote_desktop_send", {{"id", *id}, {"data", chunk}}, [&](Result<Json> r) {
      std::lock_guard l(m);
      answers.push_back(r ? "sent" : r.error());
    });
  auto count = [&] {
    std::lock_guard l(m);
    return answers.size();
  };
  // The lane is held by a waiting send once the answers stop coming.
  for (std::size_t before = 0, rounds = 0;; before = count(), ++rounds) {
    ASSERT_LT(rounds, 240u) << "the sends never filled the queue";
    std::this_thread::sleep_for(500ms);
    if (count() > 0 && count() == before) break;
  }
  auto settings = app.call("load_settings", Json::object(), 60s);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_LT(count(), kSends) << "the documents' command waited for every send";
  ASSERT_TRUE(pelko_test::eventually([&] {
    std::lock_guard l(m);
    return answers.back() != "sent";
  }, 60s));
  EXPECT_EQ(app.call("remote_desktop_close", {{"id", *id}}).value(), Json());
  ASSERT_TRUE(pelko_test::eventually([&] { return count() == kSends; }, 60s));
  std::lock_guard l(m);
  auto failure = std::find_if(answers.begin(), answers.end(), [](const std::string& a) { return a != "sent"; });
  ASSERT_NE(failure, answers.end());
  EXPECT_EQ(*failure, "remote desktop input is not being taken: the server has stopped reading");
}

}  // namespace

// ---- the provisioning scripts on a real host -------------------------------
//
// The scripts run as the page runs them (`exec_run` over SSH, "bash -lc"),
// as a user of the test's own whose login PATH has Debian's Xvfb, x11vnc,
// openbox and xterm; the VNC server is reached through the relay.

namespace {

std::string script(const char* own) {
  const char* source = std::getenv("PELKO_SOURCE_DIR");
  std::string dir = std::string(source ? source : ".") + "/ui/src/remote-desktop/";
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return read("rd-state.sh") + read(own);
}

bool have_program(const char* name) {
  return pelko_test::run_shell(std::string("command -v ") + name + " >/dev/null").second == 0;
}

// Listening sockets on `port`: {on 127.0.0.1, on any other address}.
std::pair<bool, bool> listeners_on(std::uint16_t port) {
  bool loopback = false, other = false;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A" || !local.ends_with(hex)) continue;
      (local == std::string("0100007F") + hex ? loopback : other) = true;
    }
  }
  return {loopback, other};
}

class DesktopScripts : public RemoteDesktop {
 protected:
  void SetUp() override {
    RemoteDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"Xvfb", "x11vnc", "openbox", "xterm"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
    ASSERT_TRUE(user.ok()) << user.error();
    sshd.authorize(user.name(), key.public_line);
  }
  Json user_profile(const pelko_test::ScopedUser& u) const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", u.name()}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  struct Ran {
    std::string out, err;
    Json code;
  };
  Ran run(const char* which, const pelko_test::ScopedUser& u) {
    Ran ran;
    auto r = app.call("exec_run", {{"location", {{"kind", "ssh"}, {"hostId", "rd-" + u.name()}}},
                                   {"argv", {"bash", "-lc", script(which)}},
                                   {"cwd", "."},
                                   {"profile", user_profile(u)},
                                   {"interactive", true}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return ran;
    const std::string id = *r;
    auto exit = app.host->wait_event(
        [&](const RecordedEvent& e) { return e.name == "exec-exit" && e.payload["execId"] == id; }, 120s);
    EXPECT_TRUE(exit) << which << " did not end";
    if (!exit) return ran;
    ran.code = exit->payload["code"];
    for (auto& e : app.host->events())
      if (e.name == "exec-output" && e.payload["execId"] == id)
        (e.payload["stream"] == "stdout" ? ran.out : ran.err) += decoded(e.payload["data"]);
    return ran;
  }
  struct Ready {
    std::uint16_t port = 0;
    std::string password;
  };
  // The ready line as the only output, with a port and password of the right shape.
  std::optional<Ready> ready(const Ran& r) {
    std::smatch m;
    static const std::regex line("PELKO_RD_READY PELKO_RD_PORT=(59[0-2][0-9]) PELKO_RD_PW=([A-Za-z0-9]{8})\n");
    EXPECT_TRUE(std::regex_match(r.out, m, line)) << r.out << r.err;
    EXPECT_EQ(r.code, 0);
    if (m.empty()) return std::nullopt;
    return Ready{std::uint16_t(std::stoi(m[1])), m[2]};
  }
  std::string home_file(const char* name, unsigned* mode = nullptr) {
    auto path = user.home() / name;
    if (mode) *mode = unsigned(std::filesystem::status(path).permissions()) & 0777;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The RFB banner through the relay, then the relay's end when `kill` ends
  // the server under it.
  void banner_through_relay(const pelko_test::ScopedUser& u, std::uint16_t port) {
    auto id = app.call("remote_desktop_open",
                       {{"profile", user_profile(u)}, {"remoteHost", "127.0.0.1"}, {"remotePort", port}});
    ASSERT_TRUE(id) << id.error();
    auto data = app.host->wait_event(
        [&](const RecordedEvent& e) { return e.name == "rd-data" && e.payload["id"] == *id; }, 30s);
    ASSERT_TRUE(data);
    EXPECT_TRUE(decoded(data->payload["data"]).starts_with("RFB 003.")) << decoded(data->payload["data"]);
    relay = id->get<std::uint32_t>();
  }

  pelko_test::ScopedUser user{"pelkord"};
  std::optional<std::uint32_t> relay;
};

TEST_F(DesktopScripts, StartReuseLossAndEnd) {
  auto first = ready(run("rd-start.sh", user));
  ASSERT_TRUE(first);
  const int n = first->port - 5900 + 99;
  unsigned mode = 0;
  EXPECT_EQ(home_file(".pelko-rd-session", &mode), "RD_DISP=:" + std::to_string(n) + "\nRD_N=" + std::to_string(n) +
                                                       "\nRD_PORT=" + std::to_string(first->port) +
                                                       "\nRD_PW=" + first->password + "\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(home_file(".pelko-rd.pw", &mode), first->password + "\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(listeners_on(first->port), std::make_pair(true, false)) << "the VNC port is not on the loopback only";
  EXPECT_EQ(user.processes("x11vnc"), 1);

  // A second start finds the running desktop and starts nothing.
  auto again = ready(run("rd-start.sh", user));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, first->port);
  EXPECT_EQ(again->password, first->password);
  EXPECT_EQ(user.processes("x11vnc"), 1);
  EXPECT_EQ(user.processes("Xvfb"), 1);

  // The VNC server dies under a connected relay: the relay ends by itself.
  banner_through_relay(user, first->port);
  ASSERT_TRUE(relay);
  (void)pelko_test::run_shell("pkill -u " + std::to_string(user.uid()) + " -x x11vnc");
  auto closed = wait_closed(*relay);
  ASSERT_TRUE(closed);
  const std::string why = closed->payload["message"];
  EXPECT_TRUE(why == "server sent EOF" || why == "server closed the connection") << why;

  // The stale state gives a fresh desktop and password; the old display is gone.
  auto fresh = ready(run("rd-start.sh", user));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->password, first->password);
  EXPECT_NE(home_file(".pelko-rd-session").find("RD_PW=" + fresh->password + "\n"), std::string::npos);
  EXPECT_EQ(user.processes("Xvfb"), 1);

  // The end leaves no VNC server, display or desktop program of the user.
  auto end = run("rd-end.sh", user);
  EXPECT_EQ(end.out, "PELKO_RD_ENDED\n") << end.err;
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".pelko-rd-session"));
  EXPECT_EQ(user.processes("x11vnc"), 0);
  EXPECT_EQ(user.processes("Xvfb"), 0);
  EXPECT_TRUE(pelko_test::eventually([&] { return user.processes("openbox|xterm") == 0; }, 10s));
  EXPECT_EQ(listeners_on(fresh->port), std::make_pair(false, false));
  // Without a state file there is nothing to end.
  EXPECT_EQ(run("rd-end.sh", user).out, "PELKO_RD_ENDED\n");
}

// Other programs on this machine take and free displays meanwhile, so the
// test checks that the display whose lock it holds is passed over for one
// that the new server then locks.
TEST_F(DesktopScripts, ATakenDisplayLockIsPassedOver) {
  int n = 99;
  while (n < 120 && std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  pelko_test::write_bytes(lock, "      1\n");
  auto started = ready(run("rd-start.sh", user));
  std::filesystem::remove(lock);
  ASSERT_TRUE(started);
  const int display = started->port - 5900 + 99;
  EXPECT_NE(display, n);
  EXPECT_NE(home_file(".pelko-rd-session").find("RD_DISP=:" + std::to_string(display) + "\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock"));
  EXPECT_EQ(run("rd-end.sh", user).out, "PELKO_RD_ENDED\n");
}

// Another X server (an xvfb-run -a elsewhere) can take the display chosen
// from the lock files before the desktop's own server starts on it. Here a
// stand-in takes it, with a lock of a live process, just before the real
// server starts, a given number of times: the next free display is tried,
// a few times at most, and then the start says that none could be had.
TEST_F(DesktopScripts, ADisplayTakenMeanwhileIsPassedOver) {
  user.write_file("bin/Xvfb", R"(#!/bin/sh
n=$(cat "$HOME/takes")
if [ "$n" -gt 0 ]; then
  echo $((n - 1)) > "$HOME/takes"
  printf '%10d\n' 1 > "/tmp/.X${1#:}-lock"
  echo "${1#:}" >> "$HOME/taken"
fi
PATH=/usr/bin:/bin exec Xvfb "$@"
)", 0755);
  user.write_file(".bash_profile", "PATH=\"$HOME/bin:$PATH\"\n");
  const auto taken = [&] {
    std::vector<int> displays;
    std::istringstream in(home_file("taken"));
    for (int n; in >> n;) displays.push_back(n);
    return displays;
  };
  struct Unlock {
    decltype(taken)& displays;
    ~Unlock() {
      for (int n : displays()) std::filesystem::remove("/tmp/.X" + std::to_string(n) + "-lock");
    }
  } unlock{taken};

  user.write_file("takes", "1\n");
  auto started = ready(run("rd-start.sh", user));
  ASSERT_TRUE(started);
  const int display = started->port - 5900 + 99;
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_NE(display, taken()[0]);
  EXPECT_NE(home_file(".pelko-rd-session").find("RD_DISP=:" + std::to_string(display) + "\n"), std::string::npos);
  EXPECT_EQ(user.processes("Xvfb"), 1);
  EXPECT_EQ(user.processes("x11vnc"), 1);
  EXPECT_EQ(run("rd-end.sh", user).out, "PELKO_RD_ENDED\n");

  user.write_file("takes", "100\n");
  auto none = run("rd-start.sh", user);
  EXPECT_EQ(none.out, "PELKO_RD_NO_DISPLAY\n") << none.err;
  EXPECT_EQ(none.code, 5);
  const auto all = taken();
  ASSERT_EQ(all.size(), 6u) << "five displays are tried";
  std::string tried;
  for (auto n = all.begin() + 1; n != all.end(); ++n) tried += " :" + std::to_string(*n);
  EXPECT_EQ(none.err, "No display could be started: the X server ended at once on" + tried +
                          " (Server is already active for display " + std::to_string(all.back()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".pelko-rd-session"));
  EXPECT_EQ(user.processes("Xvfb"), 0);
  EXPECT_EQ(user.processes("x11vnc"), 0);
}

// A display server that takes seconds to take clients, as on a busy host:
// the desktop's programs and the VNC server start only once it does (one
// started earlier fails to open the display and never tries again).
TEST_F(DesktopScripts, ASlowDisplayServerIsWaitedFor) {
  user.write_file("bin/Xvfb", "#!/bin/sh\nsleep 3\nPATH=/usr/bin:/bin exec Xvfb \"$@\"\n", 0755);
  user.write_file(".bash_profile", "PATH=\"$HOME/bin:$PATH\"\n");
  ASSERT_TRUE(ready(run("rd-start.sh", user)));
  EXPECT_EQ(user.processes("x11vnc"), 1);
  EXPECT_TRUE(pelko_test::eventually([&] { return user.processes("xterm") == 1; }, 10s));
  EXPECT_EQ(run("rd-end.sh", user).out, "PELKO_RD_ENDED\n");
}

// A login PATH with everything of /usr/bin but the display and VNC servers,
// on a host without password-less sudo.
TEST_F(DesktopScripts, MissingProgramsWithoutSudoAreReported) {
  pelko_test::ScopedUser bare("pelkonox");
  ASSERT_TRUE(bare.ok()) << bare.error();
  sshd.authorize(bare.name(), key.public_line);
  const auto bin = bare.home() / "bin";
  std::filesystem::create_directories(bin);
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
    const std::string name = entry.path().filename();
    if (name != "Xvfb" && name != "x11vnc") std::filesystem::create_symlink(entry.path(), bin / name);
  }
  bare.write_file(".bash_profile", "PATH=\"$HOME/bin\"\n");
  auto r = run("rd-start.sh", bare);
  EXPECT_EQ(r.out, "PELKO_RD_MISSING_DEPS\n") << r.err;
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(std::filesystem::exists(bare.home() / ".pelko-rd-session"));
}

}  // namespace
