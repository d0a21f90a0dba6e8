// Quick tunnels end to end through the bridge, with a stand-in for the
// tunnel program (the real one cannot be installed here): a script on PATH
// that records its arguments and process id, prints scripted log lines and
// then ends, hangs, or answers "--version" as told.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unique_fd.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "quick_tunnel/tunnel_output.h"
#include "session_lifecycle/session_save_state.h"
#include "support/session_watch.h"
#include "support/sshd.h"
#include "support/test_app.h"
#include "support/temp_dir.h"

using namespace pelko_lib;
using namespace std::chrono_literals;
using pelko_test::RecordedEvent;
using pelko_test::TestApp;

namespace {

// The log lines a real run begins with, in the shapes that must not count:
// a documentation link before the URL, labels with "_" or ".", a line that
// is not UTF-8; then the tunnel's URL, and a second one that must not win.
constexpr const char* kLogLines = R"(printf '%s\n' 'INF Thank you for trying Cloudflare Tunnel. Read https://developers.cloudflare.com/x then https://late.trycloudflare.com' >&2
printf '%s\n' 'INF bad https://bad_label.trycloudflare.com' >&2
printf '%s\n' 'INF bad https://a.b.trycloudflare.com' >&2
printf 'INF \377\376 not utf-8\n' >&2
printf '%s\r\n' 'INF |  https://abc-123.trycloudflare.com  |' >&2
printf '%s\n' 'INF |  https://abc-123.trycloudflare.com  |'
printf '%s\n' 'INF again https://second.trycloudflare.com' >&2
)";

// How the stand-in ends after its log: it exits, hangs with its outputs
// open, or exits before printing anything.
enum class Ending { Exit, Hang, AtOnce };

class QuickTunnels : public ::testing::Test {
 protected:
  // The test's folder comes first on PATH, and the system folders stay because the script needs
  // tools such as sleep and readlink. HOME and XDG_CONFIG_HOME point to a temporary folder, so
  // programs and settings of the user running the tests play no part.
  QuickTunnels()
      : path_("PATH", bin_.path().string() + ":/usr/bin:/bin"),
        home_("HOME", home_dir_.path().string()),
        config_("XDG_CONFIG_HOME", (home_dir_ / "config").string()) {}

  std::string program() const { return (bin_ / "cloudflared").string(); }

  // Writes the stand-in into the test's PATH folder.
  void install(Ending ending, const std::string& version_body = "echo 'cloudflared version 2025.1.0 (built test)'") {
    const std::string dir = bin_.path().string();
    std::string script = "#!/bin/sh\n";
    // A version query is answered first and writes its own version.pid, so it never touches the
    // pid and argv files of a tunnel run. A body that ends in exec never gets to the exit 0.
    script += "if [ \"$1\" = --version ]; then echo $$ > '" + dir + "/version.pid'; " + version_body + "; exit 0; fi\n";
    // These files are written before any log line, so once a test has seen the ready event they
    // are complete. Each run overwrites them.
    script += "echo $$ > '" + dir + "/pid'\nprintf '%s\\n' \"$@\" > '" + dir + "/argv'\n";
    // Records what each open descriptor of the child points to, so a test can see whether one of
    // the parent's sockets was passed on.
    script += "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + dir + "/fds'\n";
    // The log commands are still appended after this exit, but the shell never gets to them.
    if (ending == Ending::AtOnce) script += "exit 0\n";
    script += kLogLines;
    // exec keeps the process id, so the recorded pid is that of the sleep, and the outputs stay
    // open as long as it runs.
    script += ending == Ending::Hang ? "exec sleep 300\n" : "exit 0\n";
    pelko_test::write_bytes(bin_ / "cloudflared", script);
    std::filesystem::permissions(bin_ / "cloudflared", std::filesystem::perms(0755));
  }
  int child_pid() const { return std::stoi(pelko_test::read_bytes(bin_ / "pid")); }
  bool pid_file_written() const { return std::filesystem::exists(bin_ / "pid"); }
  std::string argv() const { return pelko_test::read_bytes(bin_ / "argv"); }

  // Returns a snapshot of the status events so far, in recorded order; call it again to see later
  // ones.
  std::vector<RecordedEvent> status_events() {
    std::vector<RecordedEvent> out;
    for (auto& e : app.host->events())
      if (e.name == "quick-tunnel-status") out.push_back(e);
    return out;
  }
  // The parameter holds only 0 to 65535, so a test of a larger port has to go through app.call. A
  // failed start gives 0, which no test here expects as a tunnel's id.
  std::uint32_t start(std::uint16_t port) {
    auto r = app.call("start_quick_tunnel", {{"port", port}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::uint32_t>() : 0;
  }

  // The order matters: the folders exist before the variables that name them, and the variables
  // are set before the app is built. Destruction runs backwards, so the app goes first, while its
  // folders and environment are still there.
  pelko_test::TempDir bin_, home_dir_;
  pelko_test::ScopedEnv path_, home_, config_;
  TestApp app;
};

// `ps` is the judge: the process is gone, not a zombie.
bool ps_shows(int pid) {
  // ps exits with 0 when it lists the process, and a zombie is still listed. The status alone is
  // therefore enough, and false means that the child has also been waited for.
  auto r = pelko_test::run_process({"ps", "-o", "stat=", "-p", std::to_string(pid)});
  return r.status == 0;
}

TEST(QuickTunnelUrl, PicksTheFirstUrlByTheSuffixRule) {
  const std::string s = ".trycloudflare.com";
  struct Case {
    std::string line;
    std::optional<std::string> url;
  } cases[] = {
      {"INF |  https://abc-123.trycloudflare.com   |", "https://abc-123.trycloudflare.com"},
      {"see https://developers.cloudflare.com/x then https://abc.trycloudflare.com", std::nullopt},
      {"https://a_b.trycloudflare.com", std::nullopt},
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"http://abc.trycloudflare.com", std::nullopt},
      {"https://ABC-9.trycloudflare.com/path", "https://ABC-9.trycloudflare.com"},
      {"no url at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_tunnel::extract_quick_tunnel_url(c.line, s), c.url) << c.line;
  EXPECT_EQ(quick_tunnel::extract_quick_tunnel_url("https://x1.example.test", ".example.test"),
            "https://x1.example.test");
  // A suffix without its leading dot is replaced by the default, as is a missing one.
  EXPECT_EQ(quick_tunnel::host_suffix_or_default(".example.test"), ".example.test");
  EXPECT_EQ(quick_tunnel::host_suffix_or_default("example.test"), ".trycloudflare.com");
  EXPECT_EQ(quick_tunnel::host_suffix_or_default(std::nullopt), ".trycloudflare.com");
}

TEST(QuickTunnelUrl, LinesEndAtLineFeedsAndBadBytesAreReplaced) {
  // The splitter keeps an unfinished line between calls: "tw" and "o\n" come out as "two". A
  // carriage return before the line feed is dropped, empty lines are passed on, the byte 0xff
  // becomes U+FFFD (EF BF BD), and finish hands over "last", which has no line feed.
  quick_tunnel::LineSplitter split;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  split.feed("one\r\ntw", sink);
  split.feed("o\n\xff x\n\nlast", sink);
  split.finish(sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "\xEF\xBF\xBD x", "", "last"}));
  lines.clear();
  split.feed(std::string(quick_tunnel::kMaxLineBytes + 10, 'a') + "\n", sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), quick_tunnel::kMaxLineBytes);
  EXPECT_EQ(lines[1].size(), 10u);
}

TEST_F(QuickTunnels, RefusesBadPortsAndAMissingProgram) {
  // Port 0 is refused before the program is looked for.
  EXPECT_EQ(app.call("start_quick_tunnel", {{"port", 0}}).error(), "Invalid port.");
  // 70000 doesn't fit 16 bits and fails while the arguments are decoded; 0 does fit and is refused
  // by the command itself, hence the different texts.
  auto wide = app.call("start_quick_tunnel", {{"port", 70000}});
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().starts_with("invalid args `port` for command `start_quick_tunnel`")) << wide.error();

  auto status = app.call("cloudflared_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));
  EXPECT_EQ(app.call("start_quick_tunnel", {{"port", 8080}}).error(),
            "cloudflared is not installed. Install it with `sudo apt install cloudflared` from Cloudflare's "
            "package repository, or put the `cloudflared` program in ~/.local/bin, then try again.");
  // A refused start is reported only in the call's answer: it sends no event and leaves no entry
  // in the list.
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(app.call("list_quick_tunnels").value(), Json::array());
}

TEST_F(QuickTunnels, StatusFindsTheProgramReadsItsVersionAndSearchesAgainWhenItGoes) {
  // Neither a folder nor a file without the execute bit counts.
  pelko_test::TempDir first, later;
  std::filesystem::create_directory(first / "cloudflared");
  pelko_test::write_bytes(later / "cloudflared", "#!/bin/sh\n");
  // The two unusable candidates come before the real one, so the search has to pass over both
  // instead of stopping at the first matching name.
  pelko_test::ScopedEnv path("PATH", first.path().string() + ":" + later.path().string() + ":" +
                                         bin_.path().string() + ":/usr/bin:/bin");
  install(Ending::Hang);
  auto status = app.call("cloudflared_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"installed", true}, {"path", program()}, {"version", "cloudflared version 2025.1.0 (built test)"}}));

  // The cached place is gone: the next call finds the one in ~/.local/bin.
  std::filesystem::remove(bin_ / "cloudflared");
  // This folder is not on the PATH set above, so finding the program here shows that ~/.local/bin
  // is searched in addition.
  auto local_bin = home_dir_ / ".local/bin";
  std::filesystem::create_directories(local_bin);
  pelko_test::write_bytes(local_bin / "cloudflared", "#!/bin/sh\necho 'v2'\n");
  std::filesystem::permissions(local_bin / "cloudflared", std::filesystem::perms(0755));
  status = app.call("cloudflared_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["path"], (local_bin / "cloudflared").string());
  EXPECT_EQ((*status)["version"], "v2");

  // Pages of text are cut to a line's worth, between characters.
  pelko_test::write_bytes(local_bin / "cloudflared",
                          "#!/bin/sh\nprintf '\\303\\251%.0s' $(seq 150); head -c 100000 /dev/zero | tr '\\0' v\n");
  status = app.call("cloudflared_status");
  ASSERT_TRUE(status) << status.error();
  // The limit counts characters, not bytes: 150 two-byte characters and 50 of the v's make 200
  // characters in 350 bytes.
  std::string long_version;
  for (int i = 0; i < 150; ++i) long_version += "\u00e9";
  long_version += std::string(50, 'v');
  EXPECT_EQ((*status)["version"], long_version);
}

// Without a usable version the program still counts as installed; only the version field is null.
TEST_F(QuickTunnels, VersionIsNullWhenPrintedOnlyToStandardErrorOrWhenItHangs) {
  install(Ending::Hang, "echo 'cloudflared version 1' >&2");
  auto status = app.call("cloudflared_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"installed", true}, {"path", program()}, {"version", nullptr}}));

  // The first line is complete but the program doesn't end, so the text is not taken as its
  // version. exec makes version.pid name the hanging process itself.
  install(Ending::Hang, "echo 'partial'; exec sleep 300");
  auto begun = std::chrono::steady_clock::now();
  // The call may take 20 seconds, longer than the 10 allowed below, so an answer that comes too
  // late fails on the measured time.
  status = app.call("cloudflared_status", Json::object(), 20s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["version"], nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  int pid = std::stoi(pelko_test::read_bytes(bin_ / "version.pid"));
  EXPECT_FALSE(ps_shows(pid)) << "the hanging version run was left behind";
}

TEST_F(QuickTunnels, ATunnelIsReadyOnceWithTheFirstUrlAndStopsWithoutAnEvent) {
  install(Ending::Hang);
  // A listener of ours that a careless start would hand to the child.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0, so the system picks a free one. The socket was made without SOCK_CLOEXEC and
  // would by default survive into a started program.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  EXPECT_EQ(app.call("start_quick_tunnel", {{"port", 0}}).error(), "Invalid port.");  // consumes no id
  // The id is 1 although a call came before it, because the refused port used none up.
  const auto id = start(8080);
  EXPECT_EQ(id, 1u);
  auto ready = app.host->wait_event([](const RecordedEvent& e) { return e.name == "quick-tunnel-status"; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload,
            (Json{{"id", 1}, {"state", "ready"}, {"url", "https://abc-123.trycloudflare.com"}, {"message", nullptr}}));
  EXPECT_EQ(argv(), "tunnel\n--url\nhttp://localhost:8080\n--no-autoupdate\n");
  // On Linux the link of a socket descriptor reads "socket:[...]", so that text would show that
  // the listener had reached the child.
  const std::string fds = pelko_test::read_bytes(bin_ / "fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(app.call("list_quick_tunnels").value(),
            (Json::array({Json{{"id", 1}, {"port", 8080}, {"url", "https://abc-123.trycloudflare.com"}}})));

  // A second tunnel for the same port: its own id and process.
  const int first_pid = child_pid();
  EXPECT_EQ(start(8080), 2u);
  // Both runs write the same pid file. The first pid was read before the second start, and this
  // wait makes sure that the file now holds the second one.
  ASSERT_TRUE(pelko_test::eventually([&] { return status_events().size() == 2; }));
  const int second_pid = child_pid();
  EXPECT_NE(first_pid, second_pid);

  // ps is asked right after the answer, without waiting, so stop may only answer once the child
  // has ended and been collected.
  EXPECT_EQ(app.call("stop_quick_tunnel", {{"id", id}}).value(), Json());
  EXPECT_FALSE(ps_shows(first_pid));
  // An unknown id gets the same null answer and leaves the other tunnel in the list.
  EXPECT_EQ(app.call("stop_quick_tunnel", {{"id", 77}}).value(), Json());
  EXPECT_EQ(app.call("list_quick_tunnels").value().size(), 1u);

  // The final exit ends the rest, without events.
  shell::RunEvent exit{shell::RunEvent::Kind::Exit};
  // The exit handler has to finish its work before it returns, since the child and the list are
  // checked at once.
  session_lifecycle::on_run_event(app.handle, exit);
  EXPECT_FALSE(ps_shows(second_pid));
  EXPECT_EQ(app.call("list_quick_tunnels").value(), Json::array());
  // Gives a late event time to arrive. A "closed" for either stopped tunnel would show in the
  // states or raise the count above 2.
  std::this_thread::sleep_for(300ms);
  for (auto& e : status_events()) EXPECT_EQ(e.payload["state"], "ready") << e.payload.dump();
  EXPECT_EQ(status_events().size(), 2u);
}

TEST_F(QuickTunnels, AProgramThatEndsGivesOneClosedAndLeavesNoChild) {
  for (Ending ending : {Ending::Exit, Ending::AtOnce}) {
    install(ending);
    // Removes the pid left by the round before, so the file found below belongs to this run. In
    // the first round there is nothing to remove.
    std::filesystem::remove(bin_ / "pid");
    const auto id = start(9000);
    // Checks id and state because the run that prints its log sends "ready" first, and events of
    // the earlier round are still recorded.
    auto closed = app.host->wait_event([&](const RecordedEvent& e) {
      return e.name == "quick-tunnel-status" && e.payload["id"] == id && e.payload["state"] == "closed";
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->payload, (Json{{"id", id}, {"state", "closed"}, {"url", nullptr}, {"message", nullptr}}));
    ASSERT_TRUE(pelko_test::eventually([&] { return pid_file_written(); }));
    // The child has to be collected before "closed" is sent, as a zombie would still show here.
    EXPECT_FALSE(ps_shows(child_pid()));
    EXPECT_EQ(app.call("list_quick_tunnels").value(), Json::array());
  }
  std::this_thread::sleep_for(200ms);
  int ready = 0, closed = 0;
  // Every state other than "ready" counts as closed, so an unexpected one would upset the second
  // total.
  for (auto& e : status_events()) (e.payload["state"] == "ready" ? ready : closed)++;
  EXPECT_EQ(ready, 1);  // only the run that printed its log
  EXPECT_EQ(closed, 2);
}

TEST_F(QuickTunnels, TheHostSuffixComesFromTheSettings) {
  // The app already exists when this file is written, so the suffix has to be read from disk after
  // that point.
  std::filesystem::create_directories(home_dir_ / "config/pelko");
  pelko_test::write_bytes(home_dir_ / "config/pelko/settings.json", R"({"quickTunnelHostSuffix": ".example.test"})");
  const std::string dir = bin_.path().string();
  // The address with the default suffix is printed first and would win if the setting were
  // ignored.
  pelko_test::write_bytes(bin_ / "cloudflared",
                          "#!/bin/sh\necho $$ > '" + dir + "/pid'\n"
                          "echo 'INF https://abc.trycloudflare.com' >&2\necho 'INF https://mine-1.example.test' >&2\n"
                          "exec sleep 300\n");
  std::filesystem::permissions(bin_ / "cloudflared", std::filesystem::perms(0755));
  const auto id = start(8080);
  auto ready = app.host->wait_event([](const RecordedEvent& e) { return e.name == "quick-tunnel-status"; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload["url"], "https://mine-1.example.test");
  const int pid = child_pid();
  app.call("stop_quick_tunnel", {{"id", id}});
  EXPECT_FALSE(ps_shows(pid));
}

}  // namespace
