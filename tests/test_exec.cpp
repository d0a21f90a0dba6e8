// Local command runs end to end through the bridge: real programs, their
// output as events, standard input, cancellation of a whole process group.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exec/exec_state.h"
#include "exec/run_events.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"

using namespace pelko_lib;
using namespace std::chrono_literals;
using pelko_test::RecordedEvent;
using pelko_test::TestApp;

namespace {

// Drives exec_run, exec_write and exec_cancel through a TestApp and checks both their replies and
// the events the host records. start() builds the arguments with run_args() and returns the run's
// id; wait_finished() blocks until the exec-exit event of that id, then joins the recorded output,
// and expect_end() compares the exit payload with one made by ended(). Runs started with `text`
// carry no base64 data, so their events are read by text_events() once the end has been seen.
// Tests that act on a living child first learn its pid from first_output(). Runs within one test
// share the recorded events and are told apart by id.
Json local() { return Json{{"kind", "local"}}; }

// Keys in `extra` replace the defaults of the same name, so {"cwd", "/x"} overrides the empty
// folder, and new keys such as "env" or "stdinOpen" are added beside them.
Json run_args(Json argv, Json extra = Json::object()) {
  Json args = {{"location", local()}, {"argv", std::move(argv)}, {"cwd", ""}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// A refused start is recorded as a failure and yields an empty id. It has to be EXPECT here: the
// ASSERT macros return without a value and so cannot be used in a function that returns one.
std::string start(TestApp& app, Json argv, Json extra = Json::object()) {
  auto r = app.call("exec_run", run_args(std::move(argv), std::move(extra)));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->get<std::string>() : "";
}

// What one run without `text` produced, by stream. The event counts are kept beside the joined
// bytes so that a test can also check how the output was cut up.
struct Finished {
  std::string out, err;
  int out_events = 0, err_events = 0;
  Json exit;  // the exec-exit payload, null when none came in time
};

// The name is tested first, so the payload of other events is not indexed for an execId they may
// not have.
bool is_exit_of(const RecordedEvent& e, const std::string& id) {
  return e.name == "exec-exit" && e.payload["execId"] == id;
}

// Waits for the end, then walks all events recorded so far in order. On a timeout the result comes
// back with a null exit, which expect_end() reports. It may be called again for an ended run to
// pick up events recorded since. Not for runs started with `text`, whose events have no "data" to
// decode.
Finished wait_finished(TestApp& app, const std::string& id, std::chrono::milliseconds timeout = 60s) {
  Finished f;
  auto exit = app.host->wait_event([&](const RecordedEvent& e) { return is_exit_of(e, id); }, timeout);
  if (!exit) return f;
  f.exit = exit->payload;
  bool after_exit = false;
  for (auto& e : app.host->events()) {
    // value() with a default lets events that carry no execId pass by, along with those of other
    // runs in the same app.
    if (e.payload.value("execId", "") != id) continue;
    if (is_exit_of(e, id)) {
      after_exit = true;
      continue;
    }
    // exec-exit has to be the last event of a run: any output recorded behind it fails the test
    // here, in every test that uses this function.
    EXPECT_FALSE(after_exit) << "event after exec-exit: " << e.payload.dump();
    EXPECT_EQ(e.name, "exec-output");
    auto bytes = base64_decode(e.payload["data"].get<std::string>());
    // Each output event decodes to between 1 and 8192 bytes; an empty chunk is as wrong as one
    // that is too long.
    EXPECT_TRUE(bytes && !bytes->empty() && bytes->size() <= 8192) << e.payload.dump();
    std::string chunk(bytes->begin(), bytes->end());
    if (e.payload["stream"] == "stdout") {
      f.out += chunk;
      ++f.out_events;
    } else {
      EXPECT_EQ(e.payload["stream"], "stderr");
      f.err += chunk;
      ++f.err_events;
    }
  }
  return f;
}

// The decoded first exec-output chunk of a run; empty when none came.
std::string first_output(TestApp& app, const std::string& id) {
  // Returns while the child is still running, unlike wait_finished(). It yields a single chunk, so
  // the scripts used with it print what the test needs in one short echo.
  auto out = app.host->wait_event(
      [&](const RecordedEvent& e) { return e.name == "exec-output" && e.payload["execId"] == id; });
  if (!out) return "";
  auto bytes = base64_decode(out->payload["data"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The exit payload of a run that was started and ended. A child that exits has a code and a null
// signal; one ended by a signal has a null code and the signal's name, as in ended(nullptr,
// "SIGKILL").
Json ended(Json code, Json signal = Json()) { return Json{{"code", code}, {"signal", signal}, {"error", Json()}}; }

// The ASSERT leaves only this function: the calling test goes on after a missing exit, so a test
// that relies on the exit payload afterwards has to check it itself.
void expect_end(const Finished& f, const Json& end) {
  ASSERT_FALSE(f.exit.is_null()) << "no exec-exit";
  EXPECT_EQ(f.exit["code"], end["code"]);
  EXPECT_EQ(f.exit["signal"], end["signal"]);
  EXPECT_EQ(f.exit["error"], end["error"]);
}

// ---- bad input ----

struct BadRun {
  const char* name;
  Json args;
  std::string error;
};

// Each case must be refused by exec_run itself, with the exact text, rather than by a run that
// starts and then reports an error. The first case has two faults and shows that argv is checked
// before the environment names.
TEST(ExecRun, BadInputFailsWithItsTextAndLeavesNothing) {
  auto tmp = std::filesystem::temp_directory_path() / "pelko-exec-no-such-dir";
  // A folder left under this name would make the missing-cwd case start normally.
  std::filesystem::remove_all(tmp);
  pelko_test::TempDir dir;
  auto plain = dir.path() / "plain-file";
  { std::ofstream(plain) << "echo hi\n"; }
  // Readable and writable but without an execute bit, so running it gives error 13. The same file
  // serves as the cwd that is not a folder, error 20.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Strings holding a NUL are built with an explicit length, since the constructor from a plain
  // literal would stop at the NUL: "echo a\0b" is 8 characters, of which only 6 would be kept.
  const BadRun cases[] = {
      {"empty argv, bad env name too", run_args(Json::array(), {{"env", {{"1ABC", "x"}}}}), "argv must not be empty"},
      {"digit first", run_args({"true"}, {{"env", {{"1ABC", "x"}}}}), "invalid environment variable name: 1ABC"},
      {"empty name", run_args({"true"}, {{"env", {{"", "x"}}}}), "invalid environment variable name: "},
      {"non-ASCII letter", run_args({"true"}, {{"env", {{"\xc3\x89T\xc3\x89", "x"}}}}),
       "invalid environment variable name: \xc3\x89T\xc3\x89"},
      {"dash", run_args({"true"}, {{"env", {{"A-B", "x"}}}}), "invalid environment variable name: A-B"},
      {"NUL in an argument", run_args({"sh", "-c", std::string("echo a\0b", 8)}),
       "spawn sh: argument 2 holds a NUL character"},
      {"NUL in the program", run_args({std::string("s\0h", 3)}),
       std::string("spawn s") + '\0' + "h: the program name holds a NUL character"},
      {"NUL in an environment value", run_args({"true"}, {{"env", {{"A", std::string("x\0y", 3)}}}}),
       "spawn true: the environment entry A holds a NUL character"},
      {"missing cwd", run_args({"true"}, {{"cwd", tmp.string()}}), "spawn true: No such file or directory (os error 2)"},
      {"cwd is a file", run_args({"true"}, {{"cwd", plain.string()}}), "spawn true: Not a directory (os error 20)"},
      {"unknown program", run_args({"pelko-no-such-program"}),
       "spawn pelko-no-such-program: No such file or directory (os error 2)"},
      {"not executable", run_args({plain.string()}), "spawn " + plain.string() + ": Permission denied (os error 13)"},
      {"ssh without profile", {{"location", {{"kind", "ssh"}, {"hostId", "h"}}}, {"argv", {"true"}}, {"cwd", ""},
                               {"stdinOpen", true}, {"profile", nullptr}},
       "ssh location requires a host profile"},
  };
  TestApp app;
  for (auto& c : cases) {
    auto r = app.call("exec_run", c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A refused run may leave neither a child process nor an event behind; the loop below turns each
  // event found into a failure.
  EXPECT_TRUE(pelko_test::running_children().empty());
  for (auto& e : app.host->events()) ADD_FAILURE() << "unexpected event " << e.name;
}

// Checks the form of 36 characters with dashes at 8, 13, 18 and 23, and the version digit 4 at
// index 14. Both runs are then awaited under their own ids, which shows that two runs in one app
// do not mix.
TEST(ExecRun, IdsAreFreshVersion4Uuids) {
  TestApp app;
  auto a = start(app, {"true"});
  auto b = start(app, {"true"});
  EXPECT_NE(a, b);
  for (auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    expect_end(wait_finished(app, id), ended(0));
  }
}

// ---- output and end ----

TEST(ExecRun, OutputArrivesInChunksInOrderThenOneExit) {
  TestApp app;
  std::string expected;
  // 9 numbers of 2 bytes with their newline, 90 of 3, 900 of 4 and 4001 of 5: 18 + 270 + 3600 +
  // 20005 = 23,893 bytes, too much for two events of 8192.
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
  auto id = start(app, {"seq", "1", "5000"});
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, expected);
  EXPECT_GE(f.out_events, 3);  // 23,893 bytes in reads of at most 8192
  EXPECT_EQ(f.err_events, 0);
}

// ---- output as text ----

// A run started with `text`: its events carry text and their byte counts;
// what its streams made, joined, and the bytes in all.
struct TextOutput {
  // Kept one by one as well as joined, so that a test can look at where single events end.
  std::vector<std::string> texts;
  std::string out, err;
  std::size_t bytes = 0;
};

// Does not wait: it reads only what is already recorded, so call it after the run's exit event or
// after the emitter's end().
TextOutput text_events(TestApp& app, const std::string& id) {
  TextOutput t;
  for (auto& e : app.host->events()) {
    if (e.name != "exec-output" || e.payload.value("execId", "") != id) continue;
    // A text event must not carry the base64 form as well.
    EXPECT_FALSE(e.payload.contains("data")) << e.payload.dump();
    const std::string text = e.payload["text"].get<std::string>();
    t.texts.push_back(text);
    t.bytes += e.payload["bytes"].get<std::size_t>();
    (e.payload["stream"] == "stdout" ? t.out : t.err) += text;
  }
  return t;
}

TEST(ExecRun, TextRunsSendTheirOutputsRepairedText) {
  TestApp app;
  // A character, a byte that is never UTF-8, a NUL, a quote; and on standard
  // error a character cut short by the end of the stream.
  auto id = start(app, {"sh", "-c", "printf 'a\\342\\202\\254 \\377\\000\"z'; printf 'e\\342\\202' >&2"},
                  {{"text", true}});
  // Waits for the exit directly, because wait_finished() would try to decode "data", which these
  // events lack.
  auto exit = app.host->wait_event([&](const RecordedEvent& e) { return is_exit_of(e, id); }, 60s);
  ASSERT_TRUE(exit);
  auto t = text_events(app, id);
  // Nine raw bytes become eleven: the byte FF turns into the three bytes of U+FFFD, while the NUL
  // and the quote pass unchanged. On standard error the two bytes of the cut character become a
  // single U+FFFD. The count below is of raw bytes, 9 and 3, not of the repaired text.
  EXPECT_EQ(t.out, std::string("a\xE2\x82\xAC \xEF\xBF\xBD\0\"z", 11));
  EXPECT_EQ(t.err, "e\xEF\xBF\xBD");
  EXPECT_EQ(t.bytes, 9u + 3u);
}

// Reads that cut characters anywhere: no event ends inside one, the text
// joined is the repaired text of all the bytes, and every byte is counted
// once. The emitter is driven directly, so the reads fall exactly here.
TEST(ExecRun, TextEventsNeverEndInsideACharacter) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string text;
  };
  // One byte short of the event size of 8192, so that the first byte of the three-byte character
  // after it is the last to fit and a plain cut at 8192 would split it.
  const std::string x8191(8191, 'x');
  const std::vector<Case> cases = {
      {"split after the lead", {"a\xE2", "\x82\xAC" "b"}, "a\xE2\x82\xAC" "b"},
      {"four bytes, one a read", {"\xF0", "\x9F", "\x98", "\x80", "!"}, "\xF0\x9F\x98\x80!"},
      {"a wrong byte after a lead is replaced at once", {"\xE0", "\x80z"}, "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"bytes that are never UTF-8", {"\xFF\xC0", "\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an unfinished character at the end", {"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},
      {"a character across the event size", {x8191 + "\xE2\x82\xAC" "y"}, x8191 + "\xE2\x82\xAC" "y"},
      {"a mark that starts the stream, split", {"\xEF", "\xBB\xBF" "a"}, "\xEF\xBB\xBF" "a"},
  };
  for (const auto& c : cases) {
    TestApp app;
    const std::string id = "run-" + std::string(c.name);
    // With true the emitter sends text events; it keeps the unfinished bytes of a character
    // between emit() calls, so one object has to see all the reads of a run.
    exec::RunOutputEvents events(id, true);
    std::size_t total = 0;
    for (const auto& r : c.reads) {
      events.emit(app.handle, exec::Stream::Stdout, r);
      total += r.size();
    }
    // Only the end of the stream settles that a held character will not be completed: "ok"
    // followed by E2 82 gets its replacement character through this call.
    events.end(app.handle, exec::Stream::Stdout);
    auto t = text_events(app, id);
    EXPECT_EQ(t.out, c.text) << c.name;
    EXPECT_EQ(t.bytes, total) << c.name;
    // A read that completes no character, such as the lone F0 of the four-byte case, must not send
    // an empty event.
    for (const auto& text : t.texts) EXPECT_FALSE(text.empty()) << c.name;
  }
}

// The code is passed on unchanged up to 255, the highest a process can return, and a death by
// signal gives no code at all.
TEST(ExecRun, EndFields) {
  struct Case {
    Json argv;
    Json end;
  };
  const Case cases[] = {
      {{"true"}, ended(0)},
      {{"sh", "-c", "exit 3"}, ended(3)},
      {{"sh", "-c", "exit 255"}, ended(255)},
      {{"sh", "-c", "kill -KILL $$"}, ended(nullptr, "SIGKILL")},
  };
  TestApp app;
  for (auto& c : cases) {
    auto id = start(app, c.argv);
    auto f = wait_finished(app, id);
    expect_end(f, c.end);
    EXPECT_EQ(f.out_events + f.err_events, 0) << c.argv.dump();
    // Checked straight after the exit event was seen, so the job has to be removed before that
    // event is sent.
    EXPECT_FALSE(app.handle.state<exec::ExecState>().has_job(id));
  }
}

// The order is checked within each stream only; the script alternates between them, but nothing
// here relies on how the two interleave.
TEST(ExecRun, StdoutAndStderrStayApart) {
  TestApp app;
  auto id = start(app, {"sh", "-c", "echo a; echo b >&2; echo c; echo d >&2"});
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, "a\nc\n");
  EXPECT_EQ(f.err, "b\nd\n");
}

TEST(ExecRun, WorkingFolderAndEnvironment) {
  TestApp app;
  // Symbolic links are resolved first so that the path equals what pwd prints in the child.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  // Has to be set before the runs start, as they inherit the environment of this process.
  setenv("PELKO_TEST_INHERITED", "inherited", 1);
  // Names are case-sensitive: "Path" is a variable of its own and leaves PATH alone. The bars make
  // an empty value visible in the output.
  const std::string script = R"(pwd; printf '%s|%s|%s|%s\n' "$_A1" "$Path" "$PELKO_TEST_INHERITED" "$EMPTY")";

  auto with_env = start(app, {"sh", "-c", script},
                        {{"cwd", dir.string()}, {"env", {{"_A1", "x y"}, {"Path", "it's"}, {"EMPTY", ""}}}});
  auto f = wait_finished(app, with_env);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, dir.string() + "\nx y|it's|inherited|\n");

  // Null env and empty cwd: the application's own environment and folder.
  auto plain = start(app, {"sh", "-c", script}, {{"env", nullptr}});
  f = wait_finished(app, plain);
  EXPECT_EQ(f.out, std::filesystem::current_path().string() + "\n||inherited|\n");

  // An override of PATH reaches the child but does not change where the
  // program is looked up.
  auto path = start(app, {"sh", "-c", "echo $PATH"}, {{"env", {{"PATH", "/nowhere"}}}});
  f = wait_finished(app, path);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, "/nowhere\n");
}

TEST(ExecRun, BackgroundProcessHoldingThePipeDoesNotHoldTheEnd) {
  TestApp app;
  // The background part writes after the shell has ended: never emitted.
  auto id = start(app, {"sh", "-c", "(sleep 1; echo late) & echo $!"});
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  int bg = std::atoi(f.out.c_str());
  ASSERT_GT(bg, 0) << f.out;
  ASSERT_TRUE(pelko_test::wait_process_gone(bg));
  // Collected again now that the late writer is gone: had its output been sent, it would show up
  // here as an event after the exit or as extra text.
  f = wait_finished(app, id);
  EXPECT_EQ(f.out, std::to_string(bg) + "\n");
}

// Both output pipes reach their end about 0.3 seconds before the shell does. The run may not be
// reported as over at that point, or the code 7 would be lost.
TEST(ExecRun, AChildThatClosesItsOutputEarlyEndsWithItsOwnCode) {
  TestApp app;
  auto id = start(app, {"sh", "-c", "echo before; exec >&- 2>&-; sleep 0.3; exit 7"});
  auto f = wait_finished(app, id);
  expect_end(f, ended(7));
  EXPECT_EQ(f.out, "before\n");
}

TEST(ExecRun, ABackgroundWriterThatNeverPausesDoesNotHoldTheEnd) {
  TestApp app;
  // What the writer keeps sending is read for a while after the shell's
  // end, then no more: the pipes close and the writer dies of it.
  auto id = start(app, {"sh", "-c", "(while :; do echo tick; done) & echo \"pid $!\""});
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  // Ticks may come before the pid line, so it is searched for rather than expected at the start;
  // the offset of 4 skips "pid " itself.
  auto at = f.out.find("pid ");
  ASSERT_NE(at, std::string::npos) << f.out.substr(0, 200);
  int bg = std::atoi(f.out.c_str() + at + 4);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(pelko_test::wait_process_gone(bg));
}

// ---- standard input ----

// The queue holds two frames: a caller faster than the writer retries.
Result<Json> write_retrying(TestApp& app, const std::string& id, const std::string& data) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = app.call("exec_write", {{"execId", id}, {"data", data}});
    if (r || r.error() != "exec stdin is busy or closed" || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(2ms);
  }
}

// The empty frames are accepted and add nothing. "hello" is 5 bytes and the last frame 5 more, its
// ö taking two, which makes exactly the 10 that head waits for: it ends by count, with its input
// still open.
TEST(ExecStdin, FramesReachTheChild) {
  TestApp app;
  auto id = start(app, {"head", "-c", "10"}, {{"stdinOpen", true}});
  for (const char* data : {"", "hello", "", "w\xc3\xb6rl"}) EXPECT_TRUE(write_retrying(app, id, data).has_value());
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, "hellow\xc3\xb6rl");
  // After the end: closed, and cancelling finds nothing.
  EXPECT_EQ(app.call("exec_write", {{"execId", id}, {"data", "x"}}).error(), "exec stdin is closed");
  EXPECT_EQ(app.call("exec_cancel", {{"execId", id}}), Result<Json>(Json()));
}

// The write is refused although the run may still be going. cat can only finish, and "done" only
// appear, if the child's input is at its end from the start.
TEST(ExecStdin, WithoutStdinOpenTheChildSeesEndOfInput) {
  TestApp app;
  auto id = start(app, {"sh", "-c", "cat; echo done"});
  EXPECT_EQ(app.call("exec_write", {{"execId", id}, {"data", "x"}}).error(), "exec stdin is closed");
  auto f = wait_finished(app, id);
  expect_end(f, ended(0));
  EXPECT_EQ(f.out, "done\n");
}

// A frame of exactly 8 MiB, 8,388,608 bytes, is still accepted and arrives whole, as the child's
// own count shows.
TEST(ExecStdin, FrameLimit) {
  TestApp app;
  auto id = start(app, {"sh", "-c", "head -c 8388608 | wc -c"}, {{"stdinOpen", true}});
  std::string limit(8 * 1024 * 1024, 'a');
  EXPECT_TRUE(app.call("exec_write", {{"execId", id}, {"data", limit}}).has_value());
  auto f = wait_finished(app, id);
  EXPECT_EQ(f.out, "8388608\n");

  // One byte more is refused before any look-up, even for an unknown id;
  // so is a text of fewer characters whose UTF-8 form is longer.
  const Json too_big[] = {
      {{"execId", id}, {"data", limit + "a"}},
      {{"execId", "nobody"}, {"data", limit + "a"}},
  };
  for (auto& args : too_big)
    EXPECT_EQ(app.call("exec_write", args).error(), "exec stdin frame exceeds 8 MiB");
  // 4,194,305 characters of two bytes each make 8,388,610 bytes: about half the limit in
  // characters, yet two bytes over it.
  std::string wide;
  for (int i = 0; i < 4 * 1024 * 1024 + 1; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(app.call("exec_write", {{"execId", "nobody"}, {"data", wide}}).error(),
            "exec stdin frame exceeds 8 MiB");
  // A small frame for the same unknown id passes the size check and fails at the look-up, which
  // gives the other error.
  EXPECT_EQ(app.call("exec_write", {{"execId", "nobody"}, {"data", "x"}}).error(), "exec stdin is closed");
}

// Bytes waiting in the pipe that is the standard input of `pid`.
int pipe_fill(int pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  close(fd);
  return n;
}

TEST(ExecStdin, FullQueueIsBusyAndQueuedFramesStay) {
  TestApp app;
  // A child that never reads: the writer gets stuck on the first frame.
  auto id = start(app, {"sh", "-c", "echo $$; exec sleep 1000"}, {{"stdinOpen", true}});
  int pid = std::atoi(first_output(app, id).c_str());
  ASSERT_GT(pid, 0);

  // Far more than the 64 KiB a pipe holds by default on Linux, so the writer cannot finish this
  // frame.
  std::string frame(1024 * 1024, 'x');
  ASSERT_TRUE(app.call("exec_write", {{"execId", id}, {"data", frame}}).has_value());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // A full pipe proves that the writer has taken the first frame out of the queue. Without this
  // wait that frame could still hold one of the two places, and "3" would be refused instead of
  // "4".
  while (pipe_fill(pid) < 65536 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(pipe_fill(pid), 65536) << "the writer never filled the pipe";

  EXPECT_TRUE(app.call("exec_write", {{"execId", id}, {"data", "2"}}).has_value());
  EXPECT_TRUE(app.call("exec_write", {{"execId", id}, {"data", "3"}}).has_value());
  EXPECT_EQ(app.call("exec_write", {{"execId", id}, {"data", "4"}}).error(), "exec stdin is busy or closed");

  // Cancelling has to work while the writer is still stuck in its write.
  EXPECT_TRUE(app.call("exec_cancel", {{"execId", id}}).has_value());
  expect_end(wait_finished(app, id), ended(nullptr, "SIGTERM"));
  EXPECT_TRUE(pelko_test::wait_process_gone(pid));
}

TEST(ExecStdin, ChildClosingItsInputStopsTheWriter) {
  TestApp app;
  // The input is closed before "ready" is printed, so once that line is seen the child can no
  // longer read what is written.
  auto id = start(app, {"sh", "-c", "exec 0<&-; echo ready; exec sleep 1000"}, {{"stdinOpen", true}});
  ASSERT_EQ(first_output(app, id), "ready\n");
  // The first frame's write fails; from then on every frame is refused.
  Result<Json> r = Json();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (r.has_value() && std::chrono::steady_clock::now() < deadline) {
    r = app.call("exec_write", {{"execId", id}, {"data", "x"}});
    if (r) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r.error(), "exec stdin is busy or closed");
  // The refusal lasts. The text differs from the "closed" of an ended run, because this run is
  // still going and has to be cancelled below.
  EXPECT_EQ(app.call("exec_write", {{"execId", id}, {"data", "x"}}).error(), "exec stdin is busy or closed");
  app.call("exec_cancel", {{"execId", id}});
  expect_end(wait_finished(app, id), ended(nullptr, "SIGTERM"));
}

// ---- cancellation ----

TEST(ExecCancel, EndsTheWholeProcessGroup) {
  TestApp app;
  auto id = start(app, {"sh", "-c", "sleep 1000 & echo $$ $!; wait"});
  int shell = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(first_output(app, id).c_str(), "%d %d", &shell, &grandchild), 2);
  ASSERT_TRUE(pelko_test::process_running(grandchild));

  EXPECT_EQ(app.call("exec_cancel", {{"execId", id}}), Result<Json>(Json()));
  EXPECT_EQ(app.call("exec_cancel", {{"execId", id}}), Result<Json>(Json()));
  expect_end(wait_finished(app, id), ended(nullptr, "SIGTERM"));
  EXPECT_TRUE(pelko_test::wait_process_gone(shell));
  EXPECT_TRUE(pelko_test::wait_process_gone(grandchild));
}

// An id nobody knows is not an error, so a cancel that comes too late does no harm; leaving out
// the id is one.
TEST(ExecCancel, UnknownIdsAnswerNull) {
  TestApp app;
  EXPECT_EQ(app.call("exec_cancel", {{"execId", "never-issued"}}), Result<Json>(Json()));
  EXPECT_EQ(app.call("exec_cancel", Json::object()).error(),
            "invalid args `execId` for command `exec_cancel`: command exec_cancel missing required key execId");
}

TEST(ExecCancel, AfterTheChildEndedNoTreeKill) {
  TestApp app;
  // The shell ends at once; its background child keeps stdout open, so the
  // end is not reported for a while and the run can still be cancelled.
  auto id = start(app, {"sh", "-c", "sleep 1000 & echo $$ $!"});
  int shell = 0, background = 0;
  ASSERT_EQ(std::sscanf(first_output(app, id).c_str(), "%d %d", &shell, &background), 2);
  // The shell must be gone before the cancel: while it lives, cancelling ends its whole group, as
  // the test above shows, and the background child would die with it.
  ASSERT_TRUE(pelko_test::wait_process_gone(shell));
  app.call("exec_cancel", {{"execId", id}});
  auto f = wait_finished(app, id);
  ASSERT_FALSE(f.exit.is_null());
  // Cancelled within the grace period as a rule; on a very slow machine the
  // end may have been reported first.
  if (!f.exit["signal"].is_null()) expect_end(f, ended(nullptr, "SIGTERM"));
  else expect_end(f, ended(0));
  // Although the run reports SIGTERM, the signal was not sent to the group of a child that had
  // already ended. The test has to end the survivor itself, or it would sleep on for 1000 seconds.
  EXPECT_TRUE(pelko_test::process_running(background));
  kill(background, SIGKILL);
  EXPECT_TRUE(pelko_test::wait_process_gone(background));
}

}  // namespace
