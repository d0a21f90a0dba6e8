// Local terminal sessions on real pseudo terminals: the session commands and
// events, held argv sessions, shells, working folders, tmux persistence,
// process-group ends and the working-folder report of bash and zsh.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "sessions/app_state.h"
#include "support/session_watch.h"
#include "transports/local_session.h"

using namespace pelko_lib;
using namespace pelko_test;
namespace fs = std::filesystem;

namespace {

// Runs real programs on pseudo terminals through the page's commands and checks the output and
// exit events that come back. A session made with argv is held: its output is not read until
// start_session, while a plain shell session streams at once. Marker and pid files written by the
// child programs show how far they have got, which session output cannot do while a session is
// held. Environment changes last for one test and are made before the session that depends on
// them. Tests that end a running session by closing it wait for its exit event.
Json argv_session(std::vector<std::string> argv, Json extra = Json::object()) {
  Json p = {{"cols", 80}, {"rows", 24}, {"argv", argv}};
  p.update(extra);
  return p;
}

// A refusal fails the test but does not stop it; the 0 returned then cannot be mistaken for the
// first session's id, which is 1.
std::uint32_t create(TestApp& app, const Json& payload) {
  auto r = page_call(app, "create_local_session", payload);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->get<std::uint32_t>() : 0;
}

std::string read_file(const fs::path& p) {
  // A file that does not exist yet reads as an empty string, so callers can poll for its content.
  // The extra parentheses below keep the line from being parsed as a function declaration.
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// Signal 0 only tests for existence. A dead process that nobody has reaped still counts as
// existing, so callers poll this.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(LocalSessions, RefusedArgvTakesNoId) {
  TestApp app;
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at it and
  // pass as valid.
  for (Json argv : {Json::array(), Json::array({""}), Json::array({"sh", std::string("a\0b", 3)}),
                    Json::array({std::string("s\0h", 3)})}) {
    auto r = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"argv", argv}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "session argv must have a program and contain no NUL bytes");
  }
  // The first id after start-up is 1: none was taken by the refusals.
  auto id = create(app, argv_session({"true"}));
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
}

TEST(LocalSessions, StartingDirectoryRules) {
  TestApp app;
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  fs::create_directory(fs::path(home.path().string()) / "src");
  std::ofstream(fs::path(home.path().string()) / "file");
  struct Case {
    // ~ and ~/src are expanded to the home folder, ~\src is not. A leading blank is not trimmed,
    // yet a value of blanks alone counts as no folder given. The NUL case must not be cut down to
    // /tmp, which exists.
    std::string cwd;
    std::string error;  // empty: runs in `dir`
    std::string dir;
  } cases[] = {
      {"relative/dir", "starting directory does not exist: relative/dir", ""},
      {"~\\src", "starting directory does not exist: ~\\src", ""},
      {" /tmp", "starting directory does not exist:  /tmp", ""},
      {"/no/such/folder", "starting directory does not exist: /no/such/folder", ""},
      {home.path().string() + "/file", "starting directory does not exist: " + home.path().string() + "/file", ""},
      {std::string("/tmp\0x", 6), "starting directory does not exist: " + std::string("/tmp\0x", 6), ""},
      {"~", "", home.path().string()},
      {"~/src", "", home.path().string() + "/src"},
      {"   ", "", home.path().string()},
  };
  // Refused cases count too: the six refusals take ids 1 to 6, so the case ~ runs as session 7.
  std::uint32_t expected_id = 1;
  for (auto& c : cases) {
    auto r = page_call(app, "create_local_session", argv_session({"pwd"}, {{"cwd", c.cwd}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.cwd;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Every refusal after the argv check used up an id.
      EXPECT_EQ(r->get<std::uint32_t>(), expected_id);
      ASSERT_TRUE(page_call(app, "start_session", {{"id", *r}}).has_value());
      ASSERT_TRUE(wait_exit(app, *r)) << c.cwd;
      EXPECT_EQ(session_output(app, *r), c.dir + "\r\n") << c.cwd;
    }
    ++expected_id;
  }
  // No cwd at all: the home folder too.
  auto id = create(app, argv_session({"pwd"}));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_EQ(session_output(app, id), home.path().string() + "\r\n");
}

TEST(LocalSessions, ArgvSessionIsHeldUntilStarted) {
  TestApp app;
  TempDir dir;
  // The shell creates this file after its echo, so once it exists the output is already in the
  // terminal.
  std::string marker = dir.path().string() + "/ran";
  auto id = create(app, argv_session({"sh", "-c", "echo hello; : > " + marker}));
  // The program has run and written; nothing may have been read yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(session_output_count(app, id), 0u);
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  // The text stayed in the terminal while the session was held and must come through whole, even
  // though the program may have ended before the start.
  EXPECT_EQ(session_output(app, id), "hello\r\n");
  EXPECT_EQ(exit_count(app, id), 1u);
  // Ended: every command but close now finds no session.
  for (const char* cmd : {"start_session", "write_session", "resize_session"}) {
    auto r = page_call(app, cmd, {{"id", id}, {"data", "x"}, {"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(r.has_value()) << cmd;
    EXPECT_EQ(r.error(), "no such session");
  }
  EXPECT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
}

TEST(LocalSessions, ClosedBeforeStartNeverReads) {
  TestApp app;
  TempDir dir;
  std::string marker = dir.path().string() + "/ran";
  // The long sleep keeps the program alive, so the exit event has to come from the close and not
  // from the program ending by itself.
  auto id = create(app, argv_session({"sh", "-c", "echo never-seen; : > " + marker + "; sleep 1000"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  EXPECT_EQ(session_output_count(app, id), 0u);
  auto r = page_call(app, "start_session", {{"id", id}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such session");
}

TEST(LocalSessions, ShellStreamsAtOnceTakesInputAndResizes) {
  TestApp app;
  ScopedEnv shell("PELKO_SHELL", "/bin/sh"), prompt("PS1", "ps> ");
  auto id = create(app, {{"cols", 80}, {"rows", 24}});
  // Without argv nothing is held: output comes before start_session.
  ASSERT_TRUE(wait_output(app, id, "ps> "));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", ""}}).has_value());
  // The typed line is echoed back with $TERM unexpanded, so only the shell's own output can match
  // the text awaited below. \r is the Enter key, which the terminal hands to the shell as a
  // newline.
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "echo \"[$TERM $COLORTERM]\"\r"}}).has_value());
  EXPECT_TRUE(wait_output(app, id, "[xterm-256color truecolor]"));
  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 120}, {"rows", 40}}).has_value());
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "stty size\r"}}).has_value());
  EXPECT_TRUE(wait_output(app, id, "40 120"));
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "exit\r"}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  auto r = page_call(app, "write_session", {{"id", id}, {"data", "late"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such session");
}

TEST(LocalSessions, EmptyPelkoShellIsUsedAsTheProgram) {
  TestApp app;
  ScopedEnv shell("PELKO_SHELL", "");
  auto r = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(LocalSessions, UnknownProgramFailsWithTheSystemsText) {
  TestApp app;
  auto r = page_call(app, "create_local_session", argv_session({"/no/such/program"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Its id was used up.
  EXPECT_EQ(create(app, argv_session({"true"})), 2u);
  ASSERT_TRUE(page_call(app, "close_session", {{"id", 2}}).has_value());
  ASSERT_TRUE(wait_exit(app, 2));
}

TEST(LocalSessions, ChunksAreAtMost8KiBAndNothingIsLost) {
  TestApp app;
  // tr turns the zero bytes into letters, with no newline among them that the terminal could
  // expand, so exactly 200000 bytes are expected back.
  auto id = create(app, argv_session({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a"}));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id, std::chrono::seconds(60)));
  std::size_t largest = 0;
  EXPECT_GT(session_output_count(app, id, &largest), 1u);
  // 200000 bytes in pieces of at most 8192 need at least 25 events.
  EXPECT_LE(largest, 8192u);
  EXPECT_EQ(session_output(app, id), std::string(200000, 'a'));
}

TEST(LocalSessions, CloseEndsTheWholeProcessGroup) {
  TestApp app;
  TempDir dir;
  std::string pidfile = dir.path().string() + "/pid";
  // wait keeps the shell alive beside its background child, so both are running when the close
  // comes.
  auto id = create(app, argv_session({"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; wait"}));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  // The redirection creates the file empty before echo fills it, so the size is checked rather
  // than existence: one digit and the newline already make 2.
  ASSERT_TRUE(eventually([&] { return read_file(pidfile).size() > 1; }));
  pid_t child = std::stoi(read_file(pidfile));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_EQ(exit_count(app, id), 1u);
}

TEST(LocalSessions, ReaderEndsWhenTheProgramEndsThoughABackgroundChildHoldsTheTerminal) {
  TestApp app;
  TempDir dir;
  std::string pidfile = dir.path().string() + "/pid";
  // There is no wait here, so the shell ends while sleep still has the terminal open. The reader
  // would see no end of input until sleep ended, so the exit event has to follow from the
  // program's own end.
  auto id = create(app, argv_session({"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; echo bye"}));
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  EXPECT_EQ(session_output(app, id), "bye\r\n");
  pid_t child = std::stoi(read_file(pidfile));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

TEST(LocalSessions, TmuxNamesAreCleaned) {
  struct Case {
    // Each character outside ASCII letters, digits, _ and - becomes one _, counted by character
    // and not by byte: the two-byte ü gives a single one. A leading - gets an x in front. The
    // result is cut at 128 characters, so 127 letters and two é keep only one _.
    std::string in, out;
  } cases[] = {
      {"my proj/1", "my_proj_1"}, {"", "x"},          {"-dev", "x-dev"}, {"ünï", "_n_"},
      {"a_b-C9", "a_b-C9"},       {"日本", "__"},      {"-", "x-"},
      {std::string(300, 'n'), std::string(128, 'n')}, {std::string(127, 'n') + "éé", std::string(127, 'n') + "_"},
  };
  for (auto& c : cases) EXPECT_EQ(transports::sanitize_tmux_name(c.in), c.out) << c.in;
}

// Gives a test its own tmux server: the socket lives in a temporary folder, and TMUX is unset so
// that a test run from inside tmux does not reach the outer server.
class TmuxServer {
 public:
  TmuxServer() : env_("TMUX_TMPDIR", dir_.path().string()), tmux_("TMUX", std::nullopt) {}
  // Runs before the members are destroyed, so the socket folder still exists and the server can be
  // found through it.
  ~TmuxServer() { (void)std::system(("TMUX_TMPDIR=" + dir_.path().string() + " tmux kill-server 2>/dev/null").c_str()); }
  bool has(const std::string& name) {
    // The = asks for an exact name; without it tmux also accepts a session whose name merely
    // starts with this one.
    return std::system(("TMUX_TMPDIR=" + dir_.path().string() + " tmux has-session -t '=" + name + "' 2>/dev/null").c_str()) == 0;
  }

 private:
  // Must stay declared before env_, whose initialiser reads its path.
  TempDir dir_;
  ScopedEnv env_, tmux_;
};

TEST(LocalSessions, PersistentShellEntersItsTmuxSessionAndItOutlivesTheSession) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  TestApp app;
  TmuxServer tmux;
  ScopedEnv shell("PELKO_SHELL", "/bin/sh");
  Json payload = {{"cols", 80}, {"rows", 24}, {"persistent", true}, {"tmuxName", "my proj/1"}};
  auto id = create(app, payload);
  ASSERT_TRUE(eventually([&] { return tmux.has("my_proj_1"); }));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_TRUE(tmux.has("my_proj_1"));
  // The next session with that name attaches to the same tmux session.
  auto again = create(app, payload);
  // tmux fills in #{session_name}, so the echo of the typed line cannot match the text awaited.
  ASSERT_TRUE(page_call(app, "write_session", {{"id", again}, {"data", "tmux display -p 'in:#{session_name}'\r"}}));
  EXPECT_TRUE(wait_output(app, again, "in:my_proj_1"));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", again}}).has_value());
  ASSERT_TRUE(wait_exit(app, again));

  // Neither without a name, nor without `persistent`, nor with argv.
  for (Json p : {Json{{"persistent", true}}, Json{{"tmuxName", "other"}},
                 Json{{"persistent", true}, {"tmuxName", "other"}, {"argv", {"sh"}}}}) {
    p.update({{"cols", 80}, {"rows", 24}});
    auto plain = create(app, p);
    ASSERT_TRUE(page_call(app, "start_session", {{"id", plain}}).has_value());
    ASSERT_TRUE(page_call(app, "write_session", {{"id", plain}, {"data", "echo \"tmux=[$TMUX]\"\r"}}).has_value());
    // tmux sets TMUX in the shells it runs, so an empty value shows that this one runs outside it.
    EXPECT_TRUE(wait_output(app, plain, "tmux=[]")) << p.dump();
    ASSERT_TRUE(page_call(app, "close_session", {{"id", plain}}).has_value());
    ASSERT_TRUE(wait_exit(app, plain));
  }
  EXPECT_FALSE(tmux.has("other"));
}

// The working-folder report of the user's own bash or zsh.
struct HookCase {
  const char* shell;
  const char* rc_name;   // the user's start-up file
  bool chosen;           // named by PELKO_SHELL rather than SHELL
};

class WorkingFolderReport : public ::testing::TestWithParam<HookCase> {};

TEST_P(WorkingFolderReport, ComesWithEveryPromptAndLeavesTheUsersFilesAlone) {
  const HookCase& c = GetParam();
  std::string shell = std::string("/bin/") + c.shell;
  if (!fs::exists(shell)) GTEST_SKIP() << shell << " is not installed";
  TestApp app;
  TempDir home, runtime;
  // Chosen through PELKO_SHELL, the user's SHELL is one without the hook.
  auto chosen = c.chosen ? std::make_unique<ScopedEnv>("PELKO_SHELL", shell) : std::make_unique<ScopedEnv>("PELKO_SHELL", std::nullopt);
  // ZDOTDIR is unset because zsh would look there for .zshrc instead of in HOME.
  ScopedEnv h("HOME", home.path().string()), s("SHELL", c.chosen ? std::string("/bin/sh") : shell),
      r("XDG_RUNTIME_DIR", runtime.path().string()), z("ZDOTDIR", std::nullopt);
  fs::path rc = fs::path(home.path().string()) / c.rc_name;
  std::string rc_text = "echo user-rc-loaded\nPS1='ps> '\n";
  std::ofstream(rc) << rc_text;
  // The name holds a space, a two-byte letter and a percent sign, which the report must encode as
  // %20, %C3%BC and %25 while slashes stay.
  fs::path folder = fs::path(home.path().string()) / "a b" / "ü%x";
  fs::create_directories(folder);

  auto id = create(app, {{"cols", 80}, {"rows", 24}, {"cwd", folder.string()}});
  std::string uri = "file://" + home.path().string() + "/a%20b/%C3%BC%25x";
  ASSERT_TRUE(wait_output(app, id, "\x1b]7;" + uri + "\a")) << session_output(app, id);
  EXPECT_TRUE(wait_output(app, id, "user-rc-loaded"));
  // A status the user's prompt would show survives the report.
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "false; echo \"st=$?\"; cd /\r"}}).has_value());
  EXPECT_TRUE(wait_output(app, id, "st=1"));
  // The folder entered by cd is reported with the next prompt, without another command.
  EXPECT_TRUE(wait_output(app, id, "\x1b]7;file:///\a"));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_EQ(read_file(rc), rc_text);
  // Nothing of ours went into the home folder (the shell's own history may).
  for (auto& entry : fs::directory_iterator(home.path().string())) {
    auto name = entry.path().filename().string();
    EXPECT_TRUE(name == c.rc_name || name == "a b" || name.ends_with("_history")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, WorkingFolderReport,
                         ::testing::Values(HookCase{"bash", ".bashrc", false}, HookCase{"zsh", ".zshrc", false},
                                           HookCase{"bash", ".bashrc", true}, HookCase{"zsh", ".zshrc", true}),
                         [](const auto& info) {
                           // Test names must be unique, and each shell occurs twice: bash gives
                           // bash_Shell and bash_PelkoShell.
                           return std::string(info.param.shell) + (info.param.chosen ? "_PelkoShell" : "_Shell");
                         });

}  // namespace
