// What a page owned ends with it: its terminal sessions and command runs,
// also those whose creating call answers only after the page is gone.
#include <gtest/gtest.h>

#include "lib/page_owned.h"
#include "support/session_watch.h"

using namespace pelko_lib;
using namespace pelko_test;

namespace {

std::uint32_t start_shell(TestApp& app) {
  auto id = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"argv", {"sleep", "1000"}}});
  EXPECT_TRUE(id.has_value()) << id.error();
  if (!id) return 0;
  EXPECT_TRUE(page_call(app, "start_session", {{"id", *id}}).has_value());
  return id->get<std::uint32_t>();
}

std::string start_run(TestApp& app) {
  auto id = page_call(app, "exec_run", {{"location", {{"kind", "local"}}}, {"argv", {"sleep", "1000"}}, {"cwd", "/"}});
  EXPECT_TRUE(id.has_value()) << id.error();
  return id ? id->get<std::string>() : "";
}

bool run_ends(TestApp& app, const std::string& id) {
  return app.host
      ->wait_event([&](const RecordedEvent& e) { return e.name == "exec-exit" && e.payload["execId"] == id; })
      .has_value();
}

}  // namespace

TEST(PageOwned, EndingThePageEndsItsSessionsAndRuns) {
  TestApp app;
  std::uint32_t shells[] = {start_shell(app), start_shell(app)};
  std::string run = start_run(app);
  // A session created but never started belongs to the page as well.
  auto held = page_call(app, "create_local_session", {{"cols", 80}, {"rows", 24}, {"argv", {"sleep", "1000"}}});
  ASSERT_TRUE(held.has_value());

  lib::end_page_owned(app.handle);
  for (auto id : shells) EXPECT_TRUE(wait_exit(app, id)) << id;
  EXPECT_TRUE(wait_exit(app, held->get<std::uint32_t>()));
  EXPECT_TRUE(run_ends(app, run));
}

TEST(PageOwned, WhatAGonePageAskedForIsEndedWhenItArrives) {
  TestApp app;
  std::vector<Result<Json>> delivered;
  auto late_session = lib::answer_for_current_page(app.handle, "create_ssh_session",
                                                   [&](Result<Json> r) { delivered.push_back(std::move(r)); });
  auto late_run = lib::answer_for_current_page(app.handle, "exec_run",
                                               [&](Result<Json> r) { delivered.push_back(std::move(r)); });
  lib::end_page_owned(app.handle);

  // What the calls made only comes into being after the page has gone.
  std::uint32_t shell = start_shell(app);
  std::string run = start_run(app);
  late_session(Json(shell));
  late_run(Json(run));
  EXPECT_TRUE(wait_exit(app, shell));
  EXPECT_TRUE(run_ends(app, run));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(*delivered[0], Json(shell));

  // A call of the new page keeps what it made.
  auto mine = lib::answer_for_current_page(app.handle, "create_local_session", [](Result<Json>) {});
  std::uint32_t kept = start_shell(app);
  mine(Json(kept));
  EXPECT_FALSE(wait_exit(app, kept, std::chrono::milliseconds(500)));
  ASSERT_TRUE(page_call(app, "close_session", {{"id", kept}}).has_value());
  EXPECT_TRUE(wait_exit(app, kept));
}
