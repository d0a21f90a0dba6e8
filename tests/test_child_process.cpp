// The process layer on its own: spawning with pipes, the program search,
// process groups ended as a whole, and owners that leave nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/child_environment.h"
#include "platform/child_process.h"
#include "platform/fd_budget.h"
#include "platform/pipe_io.h"
#include "support/processes.h"

using namespace pelko_lib;
using platform::ChildProcess;
using platform::SpawnRequest;

namespace {

std::string read_all(platform::UniqueFd& fd) {
  std::string out;
  char buf[4096];
  while (auto n = platform::read_some(fd.get(), buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ChildProcess, PipesEnvironmentAndFolder) {
  SpawnRequest r;
  r.argv = {"sh", "-c", "cd_now=$(pwd); read line; echo \"$line|$X|$cd_now\"; echo err >&2; exit 7"};
  r.cwd = "/";
  r.env = {{"X", "y"}};
  r.pipe_stdin = true;
  auto child = ChildProcess::spawn(r);
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  ASSERT_TRUE(platform::write_to_pipe(in.get(), "hi\n"));
  in.reset();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(read_all(out), "hi|y|/\n");
  EXPECT_EQ(read_all(err), "err\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->signal);
}

// What this process set for itself stays out of its children, whatever the
// caller asks for on top; the caller's own names still reach them.
TEST(ChildProcess, WithheldNamesNeverReachAChild) {
  setenv("PELKO_TEST_OWN_SETTING", "1", 1);
  setenv("PELKO_TEST_INHERITED", "kept", 1);
  platform::withhold_from_children("PELKO_TEST_OWN_SETTING");
  SpawnRequest r;
  r.argv = {"sh", "-c", "echo \"${PELKO_TEST_OWN_SETTING-unset}|$PELKO_TEST_INHERITED|$X\""};
  for (bool with_overrides : {false, true}) {
    r.env.clear();
    if (with_overrides) r.env = {{"X", "first"}, {"X", "last"}};
    auto child = ChildProcess::spawn(r);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    EXPECT_EQ(read_all(out), with_overrides ? "unset|kept|last\n" : "unset|kept|\n");
    ASSERT_TRUE(child->wait());
  }
  unsetenv("PELKO_TEST_OWN_SETTING");
  unsetenv("PELKO_TEST_INHERITED");
}

// The program raises its own descriptor limit; what it starts gets the
// limit the program was started with.
TEST(ChildProcess, AChildKeepsTheDescriptorLimitTheProgramStartedWith) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to raise";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  platform::raise_fd_limit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_GT(raised.rlim_cur, 256u);
  SpawnRequest r;
  // It reads the limit only after spawn has returned and set it.
  r.argv = {"sh", "-c", "read line; ulimit -n"};
  r.pipe_stdin = true;
  auto child = ChildProcess::spawn(r);
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  ASSERT_TRUE(platform::write_to_pipe(in.get(), "go\n"));
  in.reset();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "256\n");
  ASSERT_TRUE(child->wait());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(ChildProcess, WriteToAClosedPipeFailsWithoutASignal) {
  SpawnRequest r;
  r.argv = {"true"};
  r.pipe_stdin = true;
  auto child = ChildProcess::spawn(r);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  ASSERT_TRUE(child->wait());
  auto w = platform::write_to_pipe(in.get(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "Broken pipe (os error 32)");
}

// A reader told to stop while a background process still holds the pipe
// takes every byte already written first: what a late reader has not yet
// read is never cut off.
TEST(ChildProcess, AWokenReaderTakesWhatThePipeHoldsFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::UniqueFd rd(fds[0]), wr(fds[1]);
  auto wake = platform::PipeWake::create();
  ASSERT_TRUE(wake);
  const std::string written(40000, 'x');
  ASSERT_TRUE(platform::write_to_pipe(wr.get(), written));
  wake->raise();
  std::string got;
  char buf[8192];
  for (;;) {
    auto r = platform::read_unless_woken(rd.get(), *wake, buf);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ended);
    if (r->woken) break;
    got.append(buf, r->bytes);
  }
  EXPECT_EQ(got, written);
  // The write end is still open: an empty pipe answers the wake at once.
  auto again = platform::read_unless_woken(rd.get(), *wake, buf);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->woken);
  wr.reset();
  auto end = platform::read_unless_woken(rd.get(), *wake, buf);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ended);
}

TEST(ChildProcess, ProgramSearchUsesTheExecuteBit) {
  auto dir = std::filesystem::temp_directory_path() / "pelko-find-program";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "a" / "tool-dir");
  { std::ofstream(dir / "a" / "tool") << "#!/bin/sh\necho a\n"; }
  { std::ofstream(dir / "b" / "tool") << "#!/bin/sh\necho b\n"; }
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  std::string saved = std::getenv("PATH");
  setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  EXPECT_EQ(platform::find_program("tool"), (dir / "b" / "tool").string());  // a's copy is not executable
  EXPECT_EQ(platform::find_program("tool-dir"), std::nullopt);
  EXPECT_EQ(platform::find_program("a/tool"), std::nullopt);
  unsetenv("PATH");
  EXPECT_EQ(platform::find_program("sh"), std::nullopt);
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, KillTreeEndsTheGroupAndOwnersLeaveNothing) {
  SpawnRequest r;
  r.argv = {"sh", "-c", "sleep 1000 & echo $!; wait"};
  auto child = ChildProcess::spawn(r);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  char buf[64];
  auto n = platform::read_some(out.get(), buf);
  ASSERT_TRUE(n && *n > 0);
  int grandchild = std::atoi(std::string(buf, *n).c_str());
  ASSERT_TRUE(pelko_test::process_running(grandchild));
  child->kill_tree();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal_name(), "SIGKILL");
  EXPECT_TRUE(pelko_test::wait_process_gone(grandchild));
  child->kill();  // reaped: nothing to signal, no failure

  int pid;
  {
    SpawnRequest s;
    s.argv = {"sleep", "1000"};
    auto running = ChildProcess::spawn(s);
    ASSERT_TRUE(running);
    pid = running->pid();
  }
  EXPECT_FALSE(pelko_test::process_running(pid));
  EXPECT_TRUE(pelko_test::running_children().empty());
}

}  // namespace
