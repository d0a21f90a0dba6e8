// The session registry, its commands and the throughput monitor.
#include <gtest/gtest.h>

#include <filesystem>

#include "sessions/app_state.h"
#include "sessions/session_events.h"
#include "support/session_watch.h"
#include "support/temp_dir.h"

using namespace pelko_lib;
using namespace pelko_lib::sessions;
using namespace pelko_test;

namespace {

// Commands that act on a live session fail with one shared text for an id that is not registered.
// close_session differs: it answers null for such an id, so closing a session that has already
// gone is not an error.
TEST(SessionRegistry, CommandsOnUnknownIds) {
  TestApp app;
  for (const char* cmd : {"start_session", "write_session", "resize_session"}) {
    // One payload carries the keys of all three commands. Each is still refused for the id, so the
    // keys it does not use do no harm.
    auto r = page_call(app, cmd, {{"id", 7}, {"data", "x"}, {"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(r.has_value()) << cmd;
    EXPECT_EQ(r.error(), "no such session");
  }
  auto closed = page_call(app, "close_session", {{"id", 7}});
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->is_null());
  auto dirs = page_call(app, "session_directories", Json::object());
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(*dirs, Json::array());
}

// No reader thread takes part here: the test keeps the receiving ends itself and reads back what
// the registry sent.
TEST(SessionRegistry, StartSignalIsSentOnceAndAGoneWorkerIsReported) {
  SessionRegistry registry;
  auto [tx, rx] = make_channel<SessionCommand>();
  auto [start_tx, start_rx] = make_channel<StartSignal>();
  registry.register_session(3, SessionEntry{tx, start_tx, std::make_shared<std::atomic<bool>>(false), nullptr});
  // The entry holds its own senders, so the test gives up its copies. While one of them lived, the
  // start channel could not report Closed below.
  start_tx.reset();
  tx.reset();
  ASSERT_TRUE(registry.start(3).has_value());
  EXPECT_TRUE(start_rx.try_recv().item.has_value());
  ASSERT_TRUE(registry.start(3).has_value());  // taken already: nothing sent
  // Closed, not merely empty: the first start used up the entry's only start sender, and the
  // second found none and still succeeded.
  EXPECT_EQ(start_rx.try_recv().status, Receiver<StartSignal>::Status::Closed);

  // Commands queue in order; Close also marks the entry closing.
  ASSERT_TRUE(registry.send(3, SessionCommand::input("")).has_value());
  ASSERT_TRUE(registry.send(3, SessionCommand::resize(120, 40)).has_value());
  registry.close(3);
  // A second close is accepted too and queues its own command, which is why Close stands twice in
  // the expected order.
  registry.close(3);
  std::vector<SessionCommand::Kind> kinds;
  while (auto c = rx.try_recv().item) kinds.push_back(c->kind);
  using K = SessionCommand::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Input, K::Resize, K::Close, K::Close}));

  // The consumer has gone but the entry is still there.
  rx.reset();
  // The entry outlives close(3), so this fails in the channel and not with the unknown-id text.
  auto sent = registry.send(3, SessionCommand::input("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "sending on a closed channel");

  // A held session whose reader has gone.
  auto [tx2, rx2] = make_channel<SessionCommand>();
  auto [start2, start_rx2] = make_channel<StartSignal>();
  // The last two fields are null, so start has to work without them.
  registry.register_session(4, SessionEntry{tx2, start2, nullptr, nullptr});
  start2.reset();
  start_rx2.reset();
  // The failing start has already taken the sender out of the entry. The next call therefore has
  // nothing to send and reports success.
  auto started = registry.start(4);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "sending on a closed channel");
  ASSERT_TRUE(registry.start(4).has_value());  // the sender was dropped either way
}

// Ids run 1 for the direct call, 2 for the session and 3 for the next direct call. A counter kept
// per kind would repeat one of them.
TEST(SessionRegistry, OneIdCounterForEverything) {
  TestApp app;
  auto& state = app.handle.state<AppState>();
  EXPECT_EQ(state.next_id(), 1u);  // as an SFTP connection or a question would take it
  auto id = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"argv", {"true"}}});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 2);
  EXPECT_EQ(state.next_id(), 3u);
  ASSERT_TRUE(page_call(app, "close_session", {{"id", 2}}).has_value());
  ASSERT_TRUE(wait_exit(app, 2));
}

// The folder each local session's shell is in, read from the process: it
// follows a `cd` the shell reports nothing about, and a removed folder is
// no folder.
TEST(SessionRegistry, DirectoriesComeFromTheShellProcess) {
  TestApp app;
  TempDir start, next;
  ScopedEnv shell("PELKO_SHELL", "/bin/sh"), prompt("PS1", "ps> ");
  auto created = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"cwd", start.path().string()}});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto id = created->get<std::uint32_t>();
  // Each way of having no folder gives its own value: "no answer" for a failed call, "no entry"
  // for an unlisted session, and null for a listed session whose folder is gone.
  auto directory = [&]() -> Json {
    auto dirs = page_call(app, "session_directories", Json::object());
    if (!dirs || !dirs->is_array()) return "no answer";
    for (auto& d : *dirs)
      if (d["id"] == id) return d["directory"];
    return "no entry";
  };
  // A process's working directory is reported with links resolved, so a temporary folder reached
  // through a link has to be resolved before comparing.
  auto real = [](const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); };
  EXPECT_TRUE(eventually([&] { return directory() == real(start.path()); })) << directory();

  // The carriage return is what the Enter key sends to a terminal.
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "cd '" + next.path().string() + "'\r"}}).has_value());
  EXPECT_TRUE(eventually([&] { return directory() == real(next.path()); })) << directory();

  // It lies inside the folder the shell has just entered, so the relative `cd gone` finds it.
  std::filesystem::path gone = next.path() / "gone";
  std::filesystem::create_directory(gone);
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "cd gone && rmdir \"$PWD\" && echo removed\r"}}).has_value());
  ASSERT_TRUE(wait_output(app, id, "removed")) << session_output(app, id);
  EXPECT_TRUE(eventually([&] { return directory().is_null(); })) << directory();

  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
  EXPECT_EQ(directory(), "no entry");
}

// Returns copies in the order the ticks were recorded, so a caller can walk them while the session
// goes on.
std::vector<Json> throughput_of(TestApp& app, std::uint32_t id) {
  std::vector<Json> out;
  for (auto& e : app.host->events())
    if (e.name == "session-throughput" && e.payload["id"] == id) out.push_back(e.payload);
  return out;
}

// With cat as the shell there is no prompt, so nothing moves until the test writes.
TEST(Throughput, TicksCarryTotalsAndTheRatesAddUpToThem) {
  TestApp app;
  ScopedEnv shell("PELKO_SHELL", "/bin/cat");
  auto created = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto id = created->get<std::uint32_t>();
  // Idle from the start: a tick with nothing moved.
  ASSERT_TRUE(eventually([&] { return !throughput_of(app, id).empty(); }));
  EXPECT_EQ(throughput_of(app, id).front(),
            (Json{{"id", id}, {"upBytes", 0}, {"downBytes", 0}, {"upRate", 0}, {"downRate", 0}}));

  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", "hello"}}).has_value());
  ASSERT_TRUE(wait_output(app, id, "hello"));
  // The expected count comes from the captured output, since echo decides how many bytes come
  // back.
  std::uint64_t down = session_output(app, id).size();
  // Both totals must have reached a tick before the rates are added up, or the last bytes would be
  // missing from the sums. The list is not empty here, because the wait above saw a tick.
  ASSERT_TRUE(eventually([&] {
    auto ticks = throughput_of(app, id);
    return ticks.back()["upBytes"] == 5 && ticks.back()["downBytes"] == down;
  }));
  std::uint64_t up_sum = 0, down_sum = 0;
  // Bytes counted twice or left out of a rate would make these sums differ from the final totals,
  // for example 5 for the typed "hello".
  for (auto& t : throughput_of(app, id)) {
    up_sum += t["upRate"].get<std::uint64_t>();
    down_sum += t["downRate"].get<std::uint64_t>();
  }
  EXPECT_EQ(up_sum, 5u);
  EXPECT_EQ(down_sum, down);

  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  ASSERT_TRUE(wait_exit(app, id));
}

}  // namespace
