// Flow control of output streams: the gate's counting, marks and wake-ups
// with a fake source, then real sessions and runs whose page (the test host)
// stops acknowledging: their readers stop, nothing is lost once the page
// catches up, closing works while paused, and a run's end never comes before
// its last output. Also the acknowledgement command under bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "exec/exec_state.h"
#include "sessions/app_state.h"
#include "support/session_watch.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/flow_gate.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;

namespace {

constexpr FlowMarks kMarks{100, 40};

struct GateStep {
  enum Op { Sent, Ack, Close } op;
  std::uint64_t bytes;
  bool open_after;
  std::uint64_t outstanding_after;
};

struct GateCase {
  const char* name;
  std::vector<GateStep> steps;
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, CountsAndMarks) {
  FlowGate gate(kMarks);
  int i = 0;
  for (const auto& s : GetParam().steps) {
    if (s.op == GateStep::Sent) gate.sent(s.bytes);
    if (s.op == GateStep::Ack) gate.acknowledge(s.bytes);
    if (s.op == GateStep::Close) gate.close();
    EXPECT_EQ(gate.open(), s.open_after) << "step " << i;
    EXPECT_EQ(gate.outstanding(), s.outstanding_after) << "step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flow, Gate,
    ::testing::Values(
        GateCase{"BelowTheHighMarkStaysOpen", {{GateStep::Sent, 99, true, 99}, {GateStep::Ack, 99, true, 0}}},
        GateCase{"ShutsAtTheHighMark", {{GateStep::Sent, 60, true, 60}, {GateStep::Sent, 40, false, 100}}},
        GateCase{"OpensOnlyBelowTheLowMark",
                 {{GateStep::Sent, 150, false, 150}, {GateStep::Ack, 100, false, 50}, {GateStep::Ack, 10, false, 40},
                  {GateStep::Ack, 1, true, 39}, {GateStep::Sent, 50, true, 89}}},
        GateCase{"MoreAcknowledgedThanSentEmptiesTheCount",
                 {{GateStep::Ack, 5000, true, 0}, {GateStep::Sent, 120, false, 120}, {GateStep::Ack, 1000, true, 0},
                  {GateStep::Sent, 99, true, 99}}},
        GateCase{"ClosedIsOpenForGood",
                 {{GateStep::Sent, 500, false, 500}, {GateStep::Close, 0, true, 500}, {GateStep::Sent, 500, true, 1000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Marks that follow the page: at most what it consumes in 100 ms, between
// 100 and 1000 bytes.
constexpr FlowMarks kFollowing{1000, 500, 100ms, 100};

struct TimedStep {
  enum Op { Sent, Ack } op;
  std::uint64_t bytes;
  int at_ms;
};

struct WindowCase {
  const char* name;
  std::vector<TimedStep> steps;
  std::uint64_t high_after;
};

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, FollowsThePage) {
  FlowGate gate(kFollowing);
  const auto t0 = FlowGate::Clock::now();
  for (const auto& s : GetParam().steps) {
    auto at = t0 + std::chrono::milliseconds(s.at_ms);
    if (s.op == TimedStep::Sent) gate.sent(s.bytes, at);
    if (s.op == TimedStep::Ack) gate.acknowledge(s.bytes, at);
  }
  EXPECT_EQ(gate.high_mark(), GetParam().high_after);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, Window,
    ::testing::Values(
        WindowCase{"StartsAtTheFloor", {}, 100},
        // 100 bytes in 50 ms: 200 in 100 ms.
        WindowCase{"IsWhatThePageConsumesInItsTime", {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 100, 50}}, 200},
        WindowCase{"WaitsForAWholeSample", {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 100, 20}}, 100},
        WindowCase{"NeverAboveTheHighMark", {{TimedStep::Sent, 2000, 0}, {TimedStep::Ack, 2000, 50}}, 1000},
        WindowCase{"NeverBelowTheFloor", {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 1, 1000}}, 100},
        // 2000 bytes/s, then 1000: the window follows their mean.
        WindowCase{"FollowsTheMeanOfItsSamples",
                   {{TimedStep::Sent, 200, 0}, {TimedStep::Ack, 100, 50}, {TimedStep::Ack, 100, 150}},
                   150},
        // A round trip with nothing outstanding counts: 200 bytes in 60 ms.
        WindowCase{"ShortPausesCount",
                   {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 100, 10}, {TimedStep::Sent, 100, 30},
                    {TimedStep::Ack, 100, 60}},
                   333},
        // A prompt waiting ten seconds is not a slow page.
        WindowCase{"LongPausesDoNot",
                   {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 100, 50}, {TimedStep::Sent, 100, 10000},
                    {TimedStep::Ack, 100, 10050}},
                   200},
        WindowCase{"MoreAcknowledgedThanSentCountsOnlyWhatWasSent",
                   {{TimedStep::Sent, 100, 0}, {TimedStep::Ack, 100000, 50}}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, AFollowingWindowShutsAndOpensAtItsMarks) {
  FlowGate gate(kFollowing);
  const auto t0 = FlowGate::Clock::now();
  gate.sent(99, t0);
  EXPECT_TRUE(gate.open());
  gate.sent(1, t0);
  EXPECT_FALSE(gate.open());  // the floor is the first high mark
  gate.acknowledge(50, t0 + 50ms);  // 1000 bytes/s: the mark stays at the floor, 50 outstanding
  EXPECT_FALSE(gate.open());
  gate.acknowledge(1, t0 + 60ms);  // below half the mark
  EXPECT_TRUE(gate.open());
}

// A reader over a source that always has data, as a flooding program is.
struct FakeReader {
  FlowGate gate{kMarks};
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> done{false};
  std::thread thread{[this] {
    while (!gate.closed()) {
      gate.wait_open();
      if (gate.closed()) break;
      read += 10;
      gate.sent(10);
    }
    done = true;
  }};
  ~FakeReader() {
    gate.close();
    thread.join();
  }
};

TEST(Flow, ReaderStopsAtTheHighMarkAndIsWokenBelowTheLowOne) {
  FakeReader r;
  ASSERT_TRUE(eventually([&] { return !r.gate.open(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.read.load(), 100u);  // stopped exactly where the count reached the mark
  r.gate.acknowledge(60);  // 40 outstanding: not yet below the low mark
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.read.load(), 100u);
  r.gate.acknowledge(1);
  ASSERT_TRUE(eventually([&] { return r.read.load() > 100; }));
  ASSERT_TRUE(eventually([&] { return !r.gate.open(); }));
  EXPECT_GE(r.gate.outstanding(), 100u);
  EXPECT_LT(r.gate.outstanding(), 110u);
  r.gate.close();
  ASSERT_TRUE(eventually([&] { return r.done.load(); }));
}

TEST(Flow, IdleEndsWhenAShutGateOpens) {
  FlowGate gate(kMarks);
  gate.sent(100);
  std::thread acker([&] {
    std::this_thread::sleep_for(30ms);
    gate.acknowledge(100);
  });
  auto from = std::chrono::steady_clock::now();
  gate.idle(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - from, 5s);
  acker.join();
  from = std::chrono::steady_clock::now();
  gate.idle(20ms);  // open: the whole period
  EXPECT_GE(std::chrono::steady_clock::now() - from, 20ms);
}

// ---- real streams whose page stops acknowledging ---------------------------

std::uint32_t local_session(TestApp& app, std::vector<std::string> argv) {
  auto r = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"argv", argv}});
  EXPECT_TRUE(r.has_value()) << r.error();
  auto id = r ? r->get<std::uint32_t>() : 0;
  EXPECT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  return id;
}

// [[id, bytes]]: nlohmann would read a braced pair with a text first as an object.
Json pairs(const Json& id, std::uint64_t bytes) { return Json::array({Json::array({id, bytes})}); }

Result<Json> ack(TestApp& app, Json sessions, Json runs = Json::array(), Json desktops = Json::array()) {
  return page_call(app, "ack_output",
                   {{"sessions", std::move(sessions)}, {"runs", std::move(runs)}, {"desktops", std::move(desktops)}});
}

// A terminal whose page has acknowledged nothing yet pauses at its first
// window.
constexpr std::uint64_t kFirstWindow = kTerminalFlowMarks.floor_bytes;

// The output so far stays put for a while: the reader has stopped.
bool output_stays(const std::function<std::size_t()>& size) {
  std::size_t before = size();
  std::this_thread::sleep_for(600ms);
  return size() == before;
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

TEST(FlowSessions, APageThatStopsAcknowledgingPausesTheSessionAndLosesNothing) {
  TestApp app;
  app.host->auto_ack = false;
  constexpr int kLines = 400000;  // about 2.7 MB through the terminal
  auto id = local_session(app, {"seq", "1", std::to_string(kLines)});
  auto size = [&] { return session_output(app, id).size(); };
  ASSERT_TRUE(eventually([&] { return size() >= kFirstWindow; }));
  EXPECT_TRUE(output_stays(size));
  EXPECT_LE(size(), kFirstWindow + 8192);
  EXPECT_EQ(exit_count(app, id), 0u);
  // Catching up: acknowledge what arrived, and every later chunk as it comes.
  app.host->auto_ack = true;
  ASSERT_TRUE(ack(app, {{id, size()}}).has_value());
  auto exit = wait_exit(app, id, 60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(session_output(app, id), numbered_lines(kLines));
  // The end is the last event of the session.
  auto events = app.host->events();
  std::size_t last_output = 0, end = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].payload.is_object() && events[i].payload.value("id", 0u) == id) {
      if (events[i].name == "session-output") last_output = i;
      if (events[i].name == "session-exit") end = i;
    }
  }
  EXPECT_GT(end, last_output);
}

TEST(FlowSessions, ClosingAPausedSessionEndsIt) {
  TestApp app;
  app.host->auto_ack = false;
  auto id = local_session(app, {"yes"});
  ASSERT_TRUE(eventually([&] { return session_output(app, id).size() >= kFirstWindow; }));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  // What the terminal device still held when the session closed may follow,
  // but never more than a few reads past the mark.
  EXPECT_LE(session_output(app, id).size(), kFirstWindow + 256 * 1024);
}

TEST(FlowSessions, InputReachesAPausedProgram) {
  TestApp app;
  app.host->auto_ack = false;
  // The shell floods, and Ctrl+C must still stop it while nothing is read.
  auto id = local_session(app, {"sh", "-c", "trap 'echo; echo stopped; exit 3' INT; while :; do echo flood; done"});
  ASSERT_TRUE(eventually([&] { return session_output(app, id).size() >= kFirstWindow; }));
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "\x03"}}).has_value());
  app.host->auto_ack = true;
  ASSERT_TRUE(ack(app, {{id, session_output(app, id).size()}}).has_value());
  ASSERT_TRUE(wait_exit(app, id, 30s));
  EXPECT_NE(session_output(app, id).find("stopped"), std::string::npos);
}

// A gigabyte through a terminal and out: every byte counted, the end after it.
TEST(FlowSessions, AGigabyteWriterThatExits) {
  TestApp app;
  constexpr std::uint64_t kBytes = 1ull << 30;
  std::atomic<std::uint64_t> bytes{0}, nonzero{0};
  app.host->stream_sink = [&](std::string_view, const Json& p) {
    auto data = base64_decode(p["data"].get<std::string>());
    if (!data) return;
    bytes += data->size();
    for (auto b : *data) nonzero += b != 0;
  };
  auto id = local_session(app, {"head", "-c", std::to_string(kBytes), "/dev/zero"});
  ASSERT_TRUE(wait_exit(app, id, 280s));
  EXPECT_EQ(bytes.load(), kBytes);
  EXPECT_EQ(nonzero.load(), 0u);
}

TEST(FlowSessions, SixteenFloodsAtOnceArriveWhole) {
  TestApp app;
  constexpr int kLines = 100000;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(local_session(app, {"seq", "1", std::to_string(kLines)}));
  const std::string expected = numbered_lines(kLines);
  for (auto id : ids) {
    ASSERT_TRUE(wait_exit(app, id, 120s)) << id;
    EXPECT_EQ(session_output(app, id), expected) << id;
  }
}

// A Telnet peer that floods until the client goes: while the page is behind,
// the reader leaves the data in the socket and TCP stops the peer.
TEST(FlowSessions, TelnetPeerIsStoppedByTcpWhilePaused) {
  TestApp app;
  app.host->auto_ack = false;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::atomic<std::uint64_t> sent{0};
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string block(65536, 'x');
    for (;;) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  auto r = page_call(app, "create_telnet_session",
                     {{"host", "127.0.0.1"}, {"port", ntohs(addr.sin_port)}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto id = r->get<std::uint32_t>();
  ASSERT_TRUE(eventually([&] { return session_output(app, id).size() >= kFirstWindow; }));
  // The peer goes on until the sockets' buffers are full, which on a loaded
  // machine can take a while after the page's window is: it must then stop
  // for good, as a reader that went on reading would never let it.
  EXPECT_TRUE(eventually([&] { return output_stays([&] { return static_cast<std::size_t>(sent.load()); }); }));
  EXPECT_LE(session_output(app, id).size(), kFirstWindow + 8192);
  // Catching up lets the peer go on, and what it sent arrives in full.
  std::uint64_t stalled_at = sent.load();
  app.host->auto_ack = true;
  ASSERT_TRUE(ack(app, {{id, session_output(app, id).size()}}).has_value());
  ASSERT_TRUE(eventually([&] { return sent.load() > stalled_at + 4 * kFirstWindow; }));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  peer.join();
  ::close(listener);
  EXPECT_EQ(session_output(app, id), std::string(session_output(app, id).size(), 'x'));
}

// ---- command runs ---------------------------------------------------------

std::string exec_output(TestApp& app, const std::string& id, bool* exit_last = nullptr) {
  std::string out;
  bool exited = false, after = false;
  for (auto& e : app.host->events()) {
    if (!e.payload.is_object() || e.payload.value("execId", "") != id) continue;
    if (e.name == "exec-exit") exited = true;
    if (e.name != "exec-output") continue;
    after = after || exited;
    auto bytes = base64_decode(e.payload["data"].get<std::string>());
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  if (exit_last) *exit_last = exited && !after;
  return out;
}

bool run_ended(TestApp& app, const std::string& id, std::chrono::milliseconds timeout) {
  return app.host
      ->wait_event([&](const RecordedEvent& e) { return e.name == "exec-exit" && e.payload["execId"] == id; },
                   timeout)
      .has_value();
}

TEST(FlowRuns, TheEndNeverComesBeforeTheLastOutput) {
  TestApp app;
  app.host->auto_ack = false;
  // More than the high mark, the rest small enough to wait in the pipe while
  // the child has already ended.
  const std::size_t total = kStreamFlowMarks.high_bytes + 32 * 1024;
  auto r = app.call("exec_run", {{"location", {{"kind", "local"}}},
                                 {"argv", {"sh", "-c", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a"}},
                                 {"cwd", ""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto id = r->get<std::string>();
  ASSERT_TRUE(eventually([&] { return exec_output(app, id).size() >= kStreamFlowMarks.high_bytes; }));
  EXPECT_FALSE(run_ended(app, id, 1500ms)) << "the end was reported with output still unread";
  app.host->auto_ack = true;
  ASSERT_TRUE(ack(app, Json::array(), pairs(id, exec_output(app, id).size())).has_value());
  ASSERT_TRUE(run_ended(app, id, 30s));
  bool exit_last = false;
  EXPECT_EQ(exec_output(app, id, &exit_last), std::string(total, 'a'));
  EXPECT_TRUE(exit_last);
}

// A run whose page keeps only its last output goes on while the page is
// behind: the child ends though nothing was acknowledged, the page hears
// how much was dropped, and the output it gets last is the end of the
// child's, at least the window long; every byte is either sent or dropped.
// So for each stream, also when both flood at once (one thread reads them).
TEST(FlowRuns, ARunThatKeepsOnlyItsLastOutputNeverWaitsForThePage) {
  constexpr int kLines = 1000000;
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  constexpr std::size_t kKeep = 100000;
  const std::string seq = "seq 1 " + std::to_string(kLines);
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> streams;
  };
  const Case cases[] = {
      {"stdout", seq, {"stdout"}},
      {"both streams at once", seq + " >&2 & " + seq + "; wait", {"stdout", "stderr"}},
  };
  for (const auto& c : cases) {
    TestApp app;
    pelko_test::TempDir dir;
    const auto marker = dir / "ended";
    app.host->auto_ack = false;
    auto r = app.call("exec_run", {{"location", {{"kind", "local"}}},
                                   {"argv", {"sh", "-c", "{ " + c.script + "; } && touch '" + marker.string() + "'"}},
                                   {"cwd", ""},
                                   {"text", true},
                                   {"keepLast", kKeep}});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto id = r->get<std::string>();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 60s)) << c.name << ": the child waited for the page";
    auto sent_so_far = [&] {
      std::size_t n = 0;
      for (auto& e : app.host->events())
        if (e.name == "exec-output" && e.payload.value("execId", "") == id && e.payload.contains("bytes"))
          n += e.payload["bytes"].get<std::size_t>();
      return n;
    };
    app.host->auto_ack = true;
    ASSERT_TRUE(ack(app, Json::array(), pairs(id, sent_so_far())).has_value());
    ASSERT_TRUE(run_ended(app, id, 30s)) << c.name;
    struct Seen {
      std::size_t sent = 0, dropped = 0, drops = 0;
      std::string last;  // the text since the last drop
    };
    std::map<std::string, Seen> seen;
    bool exit_last = false, exited = false;
    for (auto& e : app.host->events()) {
      if (!e.payload.is_object() || e.payload.value("execId", "") != id) continue;
      if (e.name == "exec-exit") {
        exited = exit_last = true;
        continue;
      }
      exit_last = exit_last && !exited;
      Seen& s = seen[e.payload["stream"].get<std::string>()];
      if (e.payload.contains("dropped")) {
        s.dropped += e.payload["dropped"].get<std::size_t>();
        ++s.drops;
        s.last.clear();
        continue;
      }
      s.sent += e.payload["bytes"].get<std::size_t>();
      s.last += e.payload["text"].get<std::string>();
    }
    EXPECT_TRUE(exit_last) << c.name;
    EXPECT_EQ(seen.size(), c.streams.size()) << c.name;
    for (const auto& stream : c.streams) {
      const Seen& s = seen[stream];
      EXPECT_GE(s.drops, 1u) << c.name << " " << stream;
      EXPECT_EQ(s.sent + s.dropped, expected.size()) << c.name << " " << stream;
      EXPECT_GE(s.last.size(), kKeep) << c.name << " " << stream;
      EXPECT_TRUE(expected.ends_with(s.last)) << c.name << " " << stream << ": " << s.last.substr(0, 40);
    }
  }
}

TEST(FlowRuns, CancellingAPausedRunEndsIt) {
  TestApp app;
  app.host->auto_ack = false;
  auto r = app.call("exec_run", {{"location", {{"kind", "local"}}}, {"argv", {"yes"}}, {"cwd", ""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto id = r->get<std::string>();
  ASSERT_TRUE(eventually([&] { return exec_output(app, id).size() >= kStreamFlowMarks.high_bytes; }));
  ASSERT_TRUE(app.call("exec_cancel", {{"execId", id}}).has_value());
  ASSERT_TRUE(run_ended(app, id, 30s));
  EXPECT_FALSE(app.handle.state<exec::ExecState>().has_job(id));
}

// ---- the acknowledgement command ------------------------------------------

TEST(FlowAcks, UnknownEndedAndOverAcknowledgedStreamsAreHarmless) {
  TestApp app;
  EXPECT_TRUE(ack(app, {{4242, 100}, {0, 1}}, pairs("no-such-run", 5)).has_value());
  auto id = local_session(app, {"true"});
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_TRUE(ack(app, {{id, 1ull << 40}}).has_value());
  EXPECT_TRUE(ack(app, Json::array(), Json::array()).has_value());
}

TEST(FlowAcks, MalformedArgumentsAreRefusedWithTheirKey) {
  TestApp app;
  struct Case {
    Json sessions, runs;
    std::string error;
    Json desktops = Json::array();
  };
  const std::string prefix = "invalid args `sessions` for command `ack_output`: ";
  for (const auto& c : std::vector<Case>{
           {Json::object(), Json::array(), prefix + "invalid type: map, expected a sequence of [id, bytes] pairs"},
           {{{1}}, Json::array(), prefix + "invalid type: sequence, expected a pair [id, bytes]"},
           {{{-1, 5}}, Json::array(), prefix + "invalid value: integer `-1`, expected u32"},
           {{{1, "5"}}, Json::array(), prefix + "invalid type: string \"5\", expected u64"},
           {Json::array(), {{7, 5}},
            "invalid args `runs` for command `ack_output`: invalid type: integer `7`, expected a string"},
           {Json::array(), Json::array(),
            "invalid args `desktops` for command `ack_output`: invalid type: string \"7\", expected u32", pairs("7", 5)},
       }) {
    auto r = ack(app, c.sessions, c.runs, c.desktops);
    ASSERT_FALSE(r.has_value()) << c.sessions.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = page_call(app, "ack_output", {{"sessions", Json::array()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `runs` for command `ack_output`: command ack_output missing required key runs");
}

}  // namespace
