// The remote-desktop relay end to end: a real sshd, socat on the server's
// loopback as the VNC server (`EXEC:cat` echoes, a one-shot sender ends the
// stream), and the page's side through the bridge.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "lib/page_owned.h"
#include "platform/child_process.h"
#include "support/key_login_test.h"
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
  EXPECT_TRUE(r.error().starts_with("open VNC channel to 127.0.0.1:" + std::to_string(nothing) + ": [Session(")) << r.error();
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
