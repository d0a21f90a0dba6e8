// Telnet: the negotiation byte machine by table, and whole sessions against
// a scripted peer on 127.0.0.1 that sends fixed bytes and records replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/session_watch.h"
#include "transports/telnet_protocol.h"

using namespace pelko_lib;
using namespace pelko_lib::transports::telnet;
using namespace pelko_test;

namespace {

// Feeds raw protocol bytes to the state machine and compares the data and the replies it appends,
// then runs whole sessions through page commands against ScriptedPeer. In a session the output and
// the exit are watched on the app's side and the replies on the peer's, so both directions are
// checked. Bytes are written as decimal numbers, since 255 opens a Telnet command and must be
// visible in the tables. The session tests need a free loopback port but no outside server.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Option 31 between the start (255 250) and the end (255 240) of a subnegotiation, with width and
// height as two bytes each, high byte first.
const std::string kNaws80x24 = bytes({255, 250, 31, 0, 80, 0, 24, 255, 240});
const std::string kTtypeIs = bytes({255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240});

struct MachineCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after another
  std::string data;
  std::string replies;
};

class ByteMachine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(ByteMachine, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  TelnetState state(80, 24);
  std::string data, replies;
  // One state and the same two output strings serve all chunks, so a sequence cut between chunks
  // must give what it would give uncut.
  for (auto& chunk : c.chunks) feed(state, chunk, data, replies);
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(replies, c.replies);
}

// Replies are 251 WILL, 252 WONT, 253 DO and 254 DONT. A request that changes nothing gets no
// second answer: of the four echo requests in EchoOnOffOn the last repeats the third, so there are
// three replies. A repeated DO 31 is the exception in part, as the size is sent again without
// another WILL. Options are judged by direction: DO 1 is refused with WONT 1, whereas WILL 1 is
// accepted with DO 1. A subnegotiation broken off by another command is dropped, and the bytes
// after it are data again.
INSTANTIATE_TEST_SUITE_P(
    Telnet, ByteMachine,
    ::testing::Values(
        MachineCase{"DataPassesThrough", {"hello\r\n\x01"}, "hello\r\n\x01", ""},
        MachineCase{"DoubledIacIsOneDataByte", {bytes({'a', 255, 255, 'b'})}, bytes({'a', 255, 'b'}), ""},
        MachineCase{"NopAndGaCarryNothing", {bytes({255, 241, 'x', 255, 249, 'y', 255, 200, 'z'})}, "xyz", ""},
        MachineCase{"SplitNegotiation", {bytes({'a', 255}), bytes({253, 31, 'b'})}, "ab",
                    bytes({255, 251, 31}) + kNaws80x24},
        MachineCase{"SplitAfterEveryByte", {bytes({255}), bytes({253}), bytes({24})}, "", bytes({255, 251, 24})},
        MachineCase{"DoNawsTwiceWillOnceSizeTwice", {bytes({255, 253, 31, 255, 253, 31})}, "",
                    bytes({255, 251, 31}) + kNaws80x24 + kNaws80x24},
        MachineCase{"EchoOnOffOn", {bytes({255, 251, 1, 255, 252, 1, 255, 251, 1, 255, 251, 1})}, "",
                    bytes({255, 253, 1, 255, 254, 1, 255, 253, 1})},
        MachineCase{"RefusalsAndAcceptances",
                    {bytes({255, 253, 1, 255, 253, 24, 255, 251, 31, 255, 253, 3, 255, 251, 3, 255, 253, 99})}, "",
                    bytes({255, 252, 1, 255, 251, 24, 255, 254, 31, 255, 251, 3, 255, 253, 3, 255, 252, 99})},
        MachineCase{"WontAndDontAreAcknowledgedOnce", {bytes({255, 252, 5, 255, 252, 5, 255, 254, 6, 255, 254, 6})},
                    "", bytes({255, 254, 5, 255, 252, 6})},
        MachineCase{"TerminalTypeOnEveryRequest",
                    {bytes({255, 250, 24, 1, 255, 240}), bytes({255, 250, 24, 1, 9, 9, 255, 240})}, "",
                    kTtypeIs + kTtypeIs},
        MachineCase{"OneByteSubnegotiationGetsNothing", {bytes({255, 250, 24, 255, 240, 'k'})}, "k", ""},
        MachineCase{"AbandonedSubnegotiation", {bytes({255, 250, 24, 1, 255, 7, 'k'})}, "k", ""},
        MachineCase{"DoubledIacInsideSubnegotiation", {bytes({255, 250, 99, 255, 255, 1, 255, 240, 'k'})}, "k", ""},
        MachineCase{"UnknownSubnegotiationIgnored", {bytes({255, 250, 31, 1, 2, 255, 240})}, "", ""},
        MachineCase{"TruncatedSubnegotiationSwallowsTheRest", {bytes({255, 250, 24, 1}), "more"}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Telnet, WindowSizeReports) {
  EXPECT_EQ(naws(80, 24), kNaws80x24);
  // A size byte of 255 is doubled so that it is not read as a command: width 255 is sent as 0 255
  // 255, and the report has ten bytes instead of nine.
  EXPECT_EQ(naws(255, 24), bytes({255, 250, 31, 0, 255, 255, 0, 24, 255, 240}));
  EXPECT_EQ(naws(0xFFFF, 0xFF00), bytes({255, 250, 31, 255, 255, 255, 255, 255, 255, 0, 255, 240}));
  // Three bytes of opening, four size bytes doubled to eight, and two of ending make 13.
  EXPECT_EQ(naws(0xFFFF, 0xFFFF).size(), 13u);
}

TEST(Telnet, SizeFollowsResizesAndDontNawsStopsReports) {
  TelnetState state(80, 24);
  std::string data, replies;
  state.cols = 100;  // a resize before DO NAWS only stores the size
  state.rows = 30;
  feed(state, bytes({255, 253, 31}), data, replies);
  EXPECT_EQ(replies, bytes({255, 251, 31}) + naws(100, 30));
  EXPECT_TRUE(state.naws_enabled);
  // feed appends to the string, so the earlier replies must go before the next comparison.
  replies.clear();
  feed(state, bytes({255, 254, 31}), data, replies);
  EXPECT_FALSE(state.naws_enabled);
  EXPECT_EQ(replies, bytes({255, 252, 31}));
}

// A TCP socket bound to a port of 127.0.0.1 that the kernel chose.
int bound_loopback_socket(std::uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The address was bound with port 0; the number the kernel picked is known only after it is read
  // back. The caller owns the returned socket.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

// A Telnet server that plays a fixed script to the first client and records
// every byte the client sends.
class ScriptedPeer {
 public:
  // The socket is listening before the constructor returns, so a client can connect at once, even
  // if the thread has not reached accept yet.
  explicit ScriptedPeer(std::vector<std::string> script, bool close_after_script = false) {
    listener_ = bound_loopback_socket(port_);
    ::listen(listener_, 1);
    thread_ = std::thread([this, script = std::move(script), close_after_script] {
      client_ = ::accept(listener_, nullptr, nullptr);
      // The destructor's shutdown of the listener ends accept with an error when no client ever
      // came.
      if (client_ < 0) return;
      for (auto& chunk : script) {
        (void)!::send(client_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // Apart in time, so that the client gets them in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      // In this mode the peer reads nothing, so received() stays empty and saw_end() stays false.
      if (close_after_script) {
        ::shutdown(client_, SHUT_RDWR);
        return;
      }
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Taken only after recv has returned; held across it, the lock would block received() for
        // as long as the client is silent.
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      peer_saw_end_ = true;
    });
  }
  // Shutting the sockets down wakes a thread blocked in accept or recv, and only then can join
  // return. The descriptors are closed after the join, so the thread never works on a number that
  // has been given to something else.
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }
  std::uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Searches everything received so far, so a needle spread over several reads is still found.
  bool wait_received(const std::string& needle) {
    return eventually([&] { return received().find(needle) != std::string::npos; });
  }
  // Ends the connection but leaves the descriptor open for the destructor to close.
  void hang_up() { ::shutdown(client_, SHUT_RDWR); }
  bool saw_end() const { return peer_saw_end_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
  std::atomic<bool> peer_saw_end_{false};
};

// A failed creation is recorded and gives id 0, so the calling test runs on.
std::uint32_t open_session(TestApp& app, std::uint16_t port) {
  auto r = page_call(app, "create_telnet_session", {{"host", "127.0.0.1"}, {"port", port}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->get<std::uint32_t>() : 0;
}

TEST(TelnetSession, NegotiatesStreamsWritesAndResizesAgainstAPeer) {
  // The third chunk ends within a command, 255 253, and its option 31 opens the fourth, so the
  // session must carry the state from one read to the next.
  ScriptedPeer peer({bytes({255, 253, 24}), bytes({255, 250, 24, 1, 255, 240}), bytes({255, 251, 1, 255, 253}),
                     bytes({31}) + "hello " + bytes({255, 255}) + " world"});
  TestApp app;
  auto id = open_session(app, peer.port());
  // Streams from creation; start_session finds no start signal.
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_output(app, id, "hello " + bytes({255}) + " world"));
  EXPECT_EQ(session_output(app, id), "hello " + bytes({255}) + " world");
  // The replies in the order of the script: WILL 24, the terminal type, DO 1, then WILL 31 with
  // the size.
  std::string expected = bytes({255, 251, 24}) + kTtypeIs + bytes({255, 253, 1, 255, 251, 31}) + kNaws80x24;
  ASSERT_TRUE(peer.wait_received(expected));

  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 255}, {"rows", 40}}).has_value());
  ASSERT_TRUE(peer.wait_received(naws(255, 40)));
  // Input goes out exactly as typed: a lone carriage return, 255 not doubled.
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "ls\r"}}).has_value());
  ASSERT_TRUE(peer.wait_received(naws(255, 40) + "ls\r"));
  // Equality, where the waits only search: nothing else was sent before, between or after.
  EXPECT_EQ(peer.received(), expected + naws(255, 40) + "ls\r");

  // The server hangs up: the session ends with no message.
  peer.hang_up();
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  auto r = page_call(app, "write_session", {{"id", id}, {"data", "x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such session");
}

TEST(TelnetSession, ResizeBeforeDoNawsSendsNothingAndCloseEndsIt) {
  ScriptedPeer peer({"ready"});
  TestApp app;
  auto id = open_session(app, peer.port());
  ASSERT_TRUE(wait_output(app, id, "ready"));
  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 100}, {"rows", 30}}).has_value());
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "x"}}).has_value());
  // The written byte follows the resize on the same connection, so a size report would have
  // arrived before it. Once "x" is here, the comparison below can show that none was sent.
  ASSERT_TRUE(peer.wait_received("x"));
  EXPECT_EQ(peer.received(), "x");
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  EXPECT_TRUE(eventually([&] { return peer.saw_end(); }));
}

TEST(TelnetSession, PeerThatClosesAtOnceOrMidSubnegotiation) {
  // The second script stops inside a subnegotiation; its bytes must not come out as output when
  // the connection ends.
  for (std::vector<std::string> script : {std::vector<std::string>{}, {bytes({255, 250, 24, 1})}}) {
    ScriptedPeer peer(script, true);
    TestApp app;
    auto id = open_session(app, peer.port());
    auto exit = wait_exit(app, id);
    ASSERT_TRUE(exit);
    EXPECT_TRUE((*exit)["message"].is_null());
    EXPECT_EQ(session_output_count(app, id), 0u);
    EXPECT_EQ(exit_count(app, id), 1u);
  }
}

TEST(TelnetSession, NothingListeningFailsAndUsesUpTheId) {
  std::uint16_t port = 0;
  ::close(bound_loopback_socket(port));  // bound once, now nothing listens there

  TestApp app;
  auto r = page_call(app, "create_telnet_session", {{"host", "127.0.0.1"}, {"port", port}, {"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
  ScriptedPeer peer({});
  // The failed attempt took id 1, so the first session that opens gets 2.
  EXPECT_EQ(open_session(app, peer.port()), 2u);
  ASSERT_TRUE(page_call(app, "close_session", {{"id", 2}}).has_value());
  ASSERT_TRUE(wait_exit(app, 2));
}

}  // namespace
