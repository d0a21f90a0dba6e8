// The exit and close handshake: held once, let through by the page's answer,
// by the watchdog, or at once when the request cannot be sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/child_process.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "session_lifecycle/session_save_state.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::TestApp;
using shell::RunEvent;
using namespace std::chrono_literals;

namespace {

RunEvent exit_request(std::optional<int> code) {
  RunEvent e{RunEvent::Kind::ExitRequested};
  e.code = code;
  return e;
}
RunEvent close_request(std::string label) {
  RunEvent e{RunEvent::Kind::CloseRequested};
  e.label = std::move(label);
  return e;
}

// Runs the handler on the test app's main-loop thread, as the shell does.
bool run(TestApp& app, RunEvent e) {
  bool prevented = false;
  std::promise<void> done;
  app.host->run_on_main([&] {
    session_lifecycle::on_run_event(app.handle, e);
    prevented = e.prevented;
    done.set_value();
  });
  done.get_future().wait();
  return prevented;
}

std::size_t save_requests(TestApp& app) {
  std::size_t n = 0;
  for (auto& e : app.host->events())
    if (e.name == "session-save-request") {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.payload, Json({{"requestId", 1}}));
      ++n;
    }
  return n;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(SaveHandshake, AnExitIsHeldUntilThePageAnswers) {
  TestApp app;
  EXPECT_TRUE(run(app, exit_request(3)));
  EXPECT_EQ(save_requests(app), 1u);
  EXPECT_TRUE(app.host->exit_requests.empty());
  // Another id does nothing; the right one lets the exit through with its code.
  EXPECT_EQ(app.call("complete_session_save", Json{{"requestId", 2}}).value(), Json());
  EXPECT_TRUE(app.host->exit_requests.empty());
  EXPECT_EQ(app.call("complete_session_save", Json{{"requestId", 1}}).value(), Json());
  EXPECT_TRUE(eventually([&] { return app.host->exit_requests.size() == 1; }));
  EXPECT_EQ(app.host->exit_requests[0], 3);
  // Finished: later requests pass at once with no event; the watchdog's call does nothing.
  EXPECT_FALSE(run(app, exit_request(3)));
  EXPECT_FALSE(run(app, close_request("main")));
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(app.host->exit_requests.size(), 1u);
  EXPECT_EQ(save_requests(app), 1u);
}

TEST(SaveHandshake, TheWatchdogLetsACloseThroughWhenThePageIsSilent) {
  TestApp app;
  EXPECT_TRUE(run(app, close_request("main")));
  EXPECT_TRUE(run(app, close_request("main")));  // a second close is held too, no second event
  EXPECT_EQ(save_requests(app), 1u);
  EXPECT_TRUE(eventually([&] { return !app.host->close_requests.empty(); }));
  EXPECT_EQ(app.host->close_requests, std::vector<std::string>{"main"});
  EXPECT_TRUE(app.host->exit_requests.empty());
}

TEST(SaveHandshake, AClosePageHoldIsRefusedUntilReleased) {
  TestApp app;
  EXPECT_EQ(app.call("hold_window_close", Json{{"hold", true}}).value(), Json());
  // Refused outright: no save request and nothing pending, so no watchdog will close it.
  EXPECT_TRUE(run(app, close_request("main")));
  EXPECT_EQ(save_requests(app), 0u);
  {
    auto& st = app.handle.state<session_lifecycle::SessionSaveState>();
    std::lock_guard lock(st.mutex);
    EXPECT_EQ(st.fields.pending, session_lifecycle::SessionSaveState::Pending::None);
  }
  EXPECT_TRUE(app.host->close_requests.empty());
  EXPECT_EQ(app.call("hold_window_close", Json{{"hold", false}}).value(), Json());
  EXPECT_TRUE(run(app, close_request("main")));
  EXPECT_EQ(save_requests(app), 1u);
  EXPECT_TRUE(eventually([&] { return app.host->close_requests == std::vector<std::string>{"main"}; }));
}

// A page that held the close and was then reloaded (or whose web process
// died) cannot release it: the hold goes with the page.
TEST(SaveHandshake, AReplacedPageLeavesNoCloseHold) {
  TestApp app;
  EXPECT_EQ(app.call("hold_window_close", Json{{"hold", true}}).value(), Json());
  RunEvent replaced{RunEvent::Kind::PageReplaced};
  replaced.label = "main";
  run(app, replaced);
  EXPECT_TRUE(run(app, close_request("main")));
  EXPECT_EQ(save_requests(app), 1u);
}

TEST(SaveHandshake, AnExitDuringAHeldCloseWinsWithItsCode) {
  TestApp app;
  EXPECT_TRUE(run(app, close_request("main")));
  EXPECT_TRUE(run(app, exit_request(5)));
  ASSERT_TRUE(app.call("complete_session_save", Json{{"requestId", 1}}).has_value());
  EXPECT_TRUE(eventually([&] { return !app.host->exit_requests.empty(); }));
  EXPECT_EQ(app.host->exit_requests, (std::vector<std::optional<int>>{5}));
  EXPECT_TRUE(app.host->close_requests.empty());
  EXPECT_EQ(save_requests(app), 1u);
}

TEST(SaveHandshake, RequestsThatAreNeverHeld) {
  TestApp app;
  EXPECT_FALSE(run(app, exit_request(shell::kRestartExitCode)));
  EXPECT_FALSE(run(app, close_request("Main")));
  EXPECT_FALSE(run(app, close_request("main2")));
  EXPECT_FALSE(run(app, RunEvent{RunEvent::Kind::Ready}));
  // An answer while idle changes nothing: a later close is still held.
  ASSERT_TRUE(app.call("complete_session_save", Json{{"requestId", 1}}).has_value());
  EXPECT_EQ(save_requests(app), 0u);
  EXPECT_TRUE(run(app, close_request("main")));

  TestApp windowless;
  windowless.host->window_exists = false;
  EXPECT_FALSE(run(windowless, exit_request(std::nullopt)));
}

TEST(SaveHandshake, AnEventThatCannotBeSentFinishesAtOnce) {
  TestApp app;
  app.host->fail_events = true;
  EXPECT_TRUE(run(app, exit_request(std::nullopt)));
  EXPECT_TRUE(eventually([&] { return !app.host->exit_requests.empty(); }, 1s));
  EXPECT_EQ(app.host->exit_requests[0], 0);
}

TEST(SaveHandshake, TheFinalExitEndsEveryQuickTunnelChild) {
  TestApp app;
  auto& tunnels = app.handle.state<quick_tunnel::QuickTunnelState>();
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto child = pelko_lib::platform::ChildProcess::spawn({{"/bin/sleep", "300"}});
    ASSERT_TRUE(child) << child.error();
    pids.push_back(child->pid());
    tunnels.add(std::move(*child), 8080);
  }
  run(app, RunEvent{RunEvent::Kind::Exit});
  EXPECT_EQ(tunnels.size(), 0u);
  for (pid_t pid : pids) EXPECT_EQ(kill(pid, 0), -1) << "child " << pid << " still exists";
  run(app, RunEvent{RunEvent::Kind::Exit});  // none left: nothing happens
}

}  // namespace
