// Questions to the person at the screen: request ids from the shared
// counter, answer slots, the answering commands and the bounded wait.
#include <gtest/gtest.h>

#include <future>

#include "sessions/app_state.h"
#include "sessions/ssh_questions.h"
#include "support/test_app.h"

using namespace pelko_lib;
using namespace std::chrono_literals;
using pelko_test::RecordedEvent;
using pelko_test::TestApp;
using sessions::ask_host_key;
using sessions::ask_prompt;

namespace {

// Runs a question on a second thread, where the asking function blocks, while the test thread
// waits for the event the host recorded and answers with a bridge command under the event's reqId.
// That id is worked out beforehand: a test draws one from the counter in AppState and expects the
// question to take the next, which holds only while nothing else draws in between. The timeout
// test asks on its own thread after shortening the wait, since nobody has to answer. The last test
// asks nothing and checks only how malformed arguments are refused.
sessions::HostKeyQuestion question() {
  return {"example.org", 2222, "SHA256:abc", false, true, "ssh-ed25519"};
}

// Matches on name and id together, so other recorded events are passed over. A payload without
// reqId counts as id 0. The captures are copies because the predicate outlives this call's
// parameters.
std::function<bool(const RecordedEvent&)> named(std::string name, std::uint32_t id) {
  return [=](const RecordedEvent& e) { return e.name == name && e.payload.value("reqId", 0u) == id; };
}

TEST(SshQuestions, HostKeyQuestionCarriesItsFieldsAndTheFirstAnswerDecides) {
  TestApp app;
  auto& state = app.handle.state<sessions::AppState>();
  const std::uint32_t before = state.next_id();
  auto asked = std::async(std::launch::async, [&] { return ask_host_key({app.handle}, question()); });
  auto event = app.host->wait_event(named("host-key-request", before + 1), 30s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, (Json{{"reqId", before + 1}, {"host", "example.org"}, {"port", 2222},
                                  {"fingerprint", "SHA256:abc"}, {"changed", false}, {"unverifiable", true},
                                  {"keyType", "ssh-ed25519"}}));
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", before + 1}, {"accept", true}}), Json());
  EXPECT_TRUE(asked.get());
  // Late and repeated answers are accepted and change nothing.
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", before + 1}, {"accept", false}}), Json());
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", 999999}, {"accept", true}}), Json());
  // The next id of the shared counter follows the question's.
  EXPECT_EQ(state.next_id(), before + 2);
}

TEST(SshQuestions, AnAnswerOfTheOtherKindReachesNothing) {
  TestApp app;
  auto& state = app.handle.state<sessions::AppState>();
  const std::uint32_t id = state.next_id() + 1;
  auto asked = std::async(std::launch::async,
                          [&] { return ask_prompt({app.handle}, "n", "i", "Password: ", false); });
  auto event = app.host->wait_event(named("ssh-prompt", id), 30s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, (Json{{"reqId", id}, {"name", "n"}, {"instruction", "i"}, {"prompt", "Password: "},
                                  {"echo", false}}));
  // The id is right and the prompt is still waiting, but this is the command for host keys. Its
  // null reply looks like success, so the timeout below is what shows that the prompt got nothing.
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", id}, {"accept", true}}), Json());
  EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(app.call("respond_ssh_prompt", {{"reqId", id}, {"response", ""}}), Json());
  EXPECT_EQ(asked.get(), "");  // the empty answer is an answer
}

TEST(SshQuestions, NoAnswerInTimeIsARefusalOrTheEmptyText) {
  TestApp app;
  auto& state = app.handle.state<sessions::AppState>();
  state.questions.set_answer_wait(300ms);
  const std::uint32_t first = state.next_id() + 1;
  EXPECT_FALSE(ask_host_key({app.handle}, question()));
  EXPECT_EQ(ask_prompt({app.handle}, "", "", "Code: ", true), "");
  // The refused question used up its id, so the prompt has first + 1. Its event was recorded
  // before this wait began, and the wait still finds it.
  ASSERT_TRUE(app.host->wait_event(named("ssh-prompt", first + 1)));
  // The slots are gone: answering now does nothing.
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", first}, {"accept", true}}), Json());
  // A question whose event cannot be sent just goes unanswered.
  app.host->fail_events = true;
  EXPECT_FALSE(ask_host_key({app.handle}, question()));
}

TEST(SshQuestions, ARefusalIsARefusal) {
  TestApp app;
  const std::uint32_t id = app.handle.state<sessions::AppState>().next_id() + 1;
  auto asked = std::async(std::launch::async, [&] { return ask_host_key({app.handle}, question()); });
  // The answer must follow the event: sent before the question has its slot, it would change
  // nothing and the asker would sit out the whole wait.
  ASSERT_TRUE(app.host->wait_event(named("host-key-request", id), 30s));
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", id}, {"accept", false}}), Json());
  EXPECT_FALSE(asked.get());
}

TEST(SshQuestions, AnswersAreCheckedByTheBridge) {
  TestApp app;
  auto r = app.call("respond_ssh_prompt", {{"reqId", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `response` for command `respond_ssh_prompt`: command respond_ssh_prompt missing required key "
            "response");
  // A string is not converted to a boolean, whatever it says.
  r = app.call("respond_host_key", {{"reqId", 1}, {"accept", "yes"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `accept` for command `respond_host_key`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
