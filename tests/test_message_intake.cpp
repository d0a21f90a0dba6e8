// The page's messages before the bridge: how a text is read (each fault of a
// message with an id becomes its one answer), and the intake that puts
// pieces together, reads long messages off the main thread and keeps the
// order that commands of one queue need. Work meant for other threads is
// held in lists and run by the test, so every interleaving is chosen here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/message_intake.h"
#include "util/json_text.h"

using namespace pelko_lib;
using namespace pelko_lib::shell;

namespace {

const std::string kKey = "0123456789abcdefghij";

std::string message(std::uint64_t id, const std::string& cmd, const std::string& payload = "{}",
                    const std::string& key = kKey) {
  return R"({"id":)" + std::to_string(id) + R"(,"key":")" + key + R"(","cmd":")" + cmd + R"(","payload":)" +
         payload + "}";
}

struct ReadCase {
  std::string text;
  std::optional<std::string> refusal;  // nothing: read as a call
  bool answerable = true;
};

TEST(PageMessages, EveryFaultOfAMessageWithAnIdIsItsAnswer) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string big(50'000'000, 'a');
  const ReadCase cases[] = {
      {message(7, "save_hosts", R"({"hosts":[1,{"a":null}]})"), std::nullopt},
      {message(7, "save_hosts", R"({"hosts":"\ud800"})"),
       "invalid args for command `save_hosts`: unexpected end of hex escape at line 1 column 17"},
      {message(7, "save_hosts", R"({"hosts":"\udc00x"})"),
       "invalid args for command `save_hosts`: lone leading surrogate in hex escape at line 1 column 16"},
      {message(7, "save_hosts", R"({"hosts":"\q"})"), "invalid args for command `save_hosts`: invalid escape at line 1 column 12"},
      {message(7, "save_hosts", R"({"hosts":1e400})"),
       "invalid args for command `save_hosts`: number out of range at line 1 column 14"},
      {message(7, "save_hosts", R"({"hosts":)" + deep + "}"),
       "invalid args for command `save_hosts`: recursion limit exceeded at line 1 column 137"},
      {message(7, "save_hosts", R"({"hosts":")" + big + R"("})"), std::nullopt},
      {message(7, "save_hosts", R"({"hosts":")" + big + R"(\x"})"),
       "invalid args for command `save_hosts`: invalid escape at line 1 column 50000012"},
      // The arguments may use the whole depth; one level more is refused.
      {message(7, "save_hosts", R"({"hosts":)" + std::string(127, '[') + std::string(127, ']') + "}"), std::nullopt},
      {message(7, "save_hosts", R"({"hosts":)" + std::string(128, '[') + std::string(128, ']') + "}"),
       "invalid args for command `save_hosts`: recursion limit exceeded at line 1 column 137"},
      // Faults around the payload, with the id still readable.
      {R"({"id":7,"key":"0123456789abcdefghij","cmd":"x","payload":{"a":[1,)", "invalid message: EOF while parsing a value at line 1 column 65"},
      {R"({"id":7,"cmd":"x"} trailing)", "invalid message: trailing characters at line 1 column 20"},
      {R"({"id":7,"key":"0123456789abcdefghij","cmd":"x"})", std::nullopt},
      {message(7, "x", "{}", "0123456789abcdefghiX"), kWrongKeyText},
      {R"({"id":7,"cmd":"x","payload":{"bad":"\q"}})", kWrongKeyText},  // no key: the payload is never read
      {R"({"id":7,"key":"0123456789abcdefghij","cmd":5})", kNoCommandNameText},
      {R"({"id":7,"key":"0123456789abcdefghij"})", kNoCommandNameText},
      // No id to answer: nothing can be said.
      {R"({"cmd":"x","key":"0123456789abcdefghij"})", std::nullopt, false},
      {R"({"id":-1,"cmd":"x"})", std::nullopt, false},
      {R"({"id":7.0,"cmd":"x"})", std::nullopt, false},
      {R"({"id":"7","cmd":"x"})", std::nullopt, false},
      {R"({"id)", std::nullopt, false},
      {"not json", std::nullopt, false},
      {"[7]", std::nullopt, false},
  };
  for (const ReadCase& c : cases) {
    const std::string shown = c.text.substr(0, 80);
    auto m = parse_page_message(c.text, kKey);
    ASSERT_EQ(m.has_value(), c.answerable) << shown;
    if (!m) continue;
    EXPECT_EQ(m->id, 7u) << shown;
    EXPECT_EQ(m->refusal, c.refusal) << shown;
  }
  auto ok = parse_page_message(message(9, "save_hosts", R"({"hosts":[1,{"a":null}],"b":2})"), kKey);
  ASSERT_TRUE(ok && !ok->refusal);
  EXPECT_EQ(ok->cmd, "save_hosts");
  EXPECT_EQ(ok->payload, Json::parse(R"({"b":2,"hosts":[1,{"a":null}]})"));
  // A refusal still names the command the caller sent.
  EXPECT_EQ(parse_page_message(message(9, "save_hosts", "{}", "wrong"), kKey)->cmd, "save_hosts");
  EXPECT_EQ(not_allowed_text("save_hosts"), "Command save_hosts not allowed by ACL");
  EXPECT_EQ(not_allowed_text(std::string(5000, 'c')), "Command " + std::string(100, 'c') + "\u2026 not allowed by ACL");
}

TEST(PageMessages, TheCommandNameIsSeenWithoutReadingThePayload) {
  const std::string text = message(3, "write_session", R"({"data":")" + std::string(1000, 'x') + R"("})");
  EXPECT_EQ(peek_command_name(text), "write_session");
  EXPECT_EQ(peek_command_name(text.substr(0, 70)), "write_session") << "the start of a first piece is enough";
  EXPECT_EQ(peek_command_name(text.substr(0, 40)), std::nullopt);
  EXPECT_EQ(peek_command_name(R"({"id":1,"payload":{},"cmd":"late"})"), std::nullopt);
  EXPECT_EQ(peek_command_name("junk"), std::nullopt);
}

// An intake whose other threads are lists the test runs by hand.
struct Harness {
  std::vector<std::function<void()>> off_main, on_main;
  std::vector<MessageIntake::Arrival> delivered;
  std::shared_ptr<MessageIntake> intake = std::make_shared<MessageIntake>(MessageIntake::Hooks{
      kKey, [this](std::function<void()> f) { off_main.push_back(std::move(f)); },
      [this](std::function<void()> f) { on_main.push_back(std::move(f)); },
      [](std::string_view cmd) { return cmd.starts_with("free") ? kNoQueue : cmd.starts_with("serial") ? 1 : 0; },
      [this](MessageIntake::Arrival a) { delivered.push_back(std::move(a)); }});

  void run_workers() {
    auto jobs = std::move(off_main);
    off_main.clear();
    for (auto& j : jobs) j();
    auto back = std::move(on_main);
    on_main.clear();
    for (auto& b : back) b();
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (auto& a : delivered) out.push_back(a.message ? a.message->id : 0);
    return out;
  }
};

std::string long_message(std::uint64_t id, const std::string& cmd) {
  return message(id, cmd, R"({"data":")" + std::string(kInlineReadBytes, 'x') + R"("})");
}

TEST(MessageIntake, ShortMessagesAreReadAtOnceAndLongOnesOffTheMainThread) {
  Harness h;
  h.intake->whole(message(1, "cmd"), true);
  EXPECT_EQ(h.ids(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(h.off_main.empty());

  h.intake->whole(long_message(2, "free"), true);
  EXPECT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.off_main.size(), 1u) << "the long one is read elsewhere";
  h.run_workers();
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(h.delivered[1].message->payload["data"].get_ref<const std::string&>().size(), kInlineReadBytes);
  EXPECT_EQ(h.intake->waiting(), 0u);
}

TEST(MessageIntake, ACommandWaitsForEarlierOnesOfItsQueueOnly) {
  Harness h;
  // Message 1 (queue 0) comes in pieces; its first piece names its command.
  const std::string one = long_message(1, "cmd");
  h.intake->piece(1, false, one.substr(0, 100), true);
  h.intake->whole(message(2, "cmd"), true);        // same queue: waits
  h.intake->whole(message(3, "serial_x"), true);   // another queue: goes
  h.intake->whole(message(4, "free"), true);       // no queue: goes
  h.intake->whole(message(5, "cmd", "{}", "wrong"), true);  // a refusal runs nothing: answered at once
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 4, 5}));
  h.intake->piece(1, true, one.substr(100), true);
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 4, 5})) << "still being read";
  h.intake->whole(message(6, "serial_y"), true);
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  h.run_workers();
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 4, 5, 6, 1, 2}));
  EXPECT_EQ(h.delivered[4].message->payload["data"].get_ref<const std::string&>().size(), kInlineReadBytes);
  EXPECT_EQ(h.intake->waiting(), 0u);
}

TEST(MessageIntake, AMessageOfUnknownQueueHoldsBackEveryQueueButNotFreeOnes) {
  Harness h;
  // Its name comes after the payload, so the first piece cannot tell.
  const std::string late = R"({"id":1,"key":")" + kKey + R"(","payload":{"data":")" + std::string(kInlineReadBytes, 'x') +
                           R"("},"cmd":"free_late"})";
  h.intake->piece(1, false, late.substr(0, 100), true);
  h.intake->whole(message(2, "cmd"), true);
  h.intake->whole(message(3, "serial"), true);
  h.intake->whole(message(4, "free"), true);
  EXPECT_EQ(h.ids(), std::vector<std::uint64_t>{4});
  h.intake->piece(1, true, late.substr(100), true);
  h.run_workers();
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{4, 1, 2, 3}));
}

TEST(MessageIntake, ANewPageDropsWhatWasStillArrivingAndNothingElse) {
  Harness h;
  const std::string one = long_message(1, "cmd");
  const std::string two = long_message(2, "serial");
  h.intake->piece(1, false, one.substr(0, 100), true);
  h.intake->whole(two, true);  // whole: read elsewhere, still to be handed on
  h.intake->whole(message(3, "cmd"), true);
  EXPECT_TRUE(h.delivered.empty());
  h.intake->new_page();
  EXPECT_EQ(h.ids(), std::vector<std::uint64_t>{3});
  h.run_workers();
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 2}));
  // A late piece of the dropped message starts nothing whole.
  h.intake->piece(1, true, one.substr(100), true);
  EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{3, 2, 0})) << "handed on as a message without an id";
  EXPECT_EQ(h.intake->waiting(), 0u);
}

TEST(MessageIntake, EveryMessageIsHandedOnOnceWithTheCallersStanding) {
  Harness h;
  h.intake->whole(message(1, "cmd"), false);  // sent while another address was the top document
  h.intake->whole("junk", true);              // no id: handed on empty, for the shell to drop
  h.intake->whole(message(2, "cmd"), true);
  ASSERT_EQ(h.delivered.size(), 3u);
  EXPECT_FALSE(h.delivered[0].own_page);
  EXPECT_EQ(h.delivered[0].message->cmd, "cmd");
  EXPECT_FALSE(h.delivered[1].message);
  EXPECT_TRUE(h.delivered[2].own_page);
  EXPECT_EQ(h.intake->waiting(), 0u);
}

}  // namespace
