// The command bridge: names, argument kinds and their texts, modes, events.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "lib/bridge.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::TestApp;

namespace {

// One refused call. The payload is JSON text and the expected error is the complete wording, so a
// change to any reader's message shows up here.
struct Case {
  const char* command;
  const char* payload;  // JSON text, parsed as the transport parses it
  // Compared in full, including the command name, which several messages carry twice.
  const char* error;
};

// Calls `command` and expects the argument failure (every case fails before
// any body would run).
class ArgumentTexts : public ::testing::TestWithParam<Case> {};

// Each case gets its own TestApp and goes through call, the same entry the page's commands take,
// so lookup and decoding both run.
TEST_P(ArgumentTexts, RejectWithTheReadersWording) {
  TestApp app;
  const Case& c = GetParam();
  auto r = app.call(c.command, Json::parse(c.payload));
  // Stops here if the call was accepted, because error() may only be read on a failed result. The
  // dump then shows what was answered.
  ASSERT_FALSE(r.has_value()) << r->dump();
  EXPECT_EQ(r.error(), c.error);
}

// A number out of range is an "invalid value", while a wrong JSON type is an "invalid type": 70000
// is above the u16 maximum of 65535, and 80.0 is a float even though it is whole. 4294967296 is
// one above the u32 maximum. 18446744073709551616 is one above the u64 maximum, so it is parsed as
// a float and echoed rounded. A location may also be an array with the kind first. The lengths in
// its messages leave the kind out: ["ssh", "h", "x"] counts as 2 and ["ssh"] as 0.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ArgumentTexts,
    ::testing::Values(
        Case{"start_session", "{}",
             "invalid args `id` for command `start_session`: command start_session missing required key id"},
        Case{"start_session", "[1, 2]",
             "invalid args `id` for command `start_session`: command start_session missing required key id"},
        Case{"start_session", "\"id\"",
             "invalid args `id` for command `start_session`: command start_session missing required key id"},
        Case{"start_session", R"({"exec_id": 1, "ID": 1})",
             "invalid args `id` for command `start_session`: command start_session missing required key id"},
        Case{"resize_session", R"({"id": 1, "cols": 70000, "rows": 24})",
             "invalid args `cols` for command `resize_session`: invalid value: integer `70000`, expected u16"},
        Case{"resize_session", R"({"id": 1.5, "cols": 80, "rows": 24})",
             "invalid args `id` for command `resize_session`: invalid type: floating point `1.5`, expected u32"},
        Case{"resize_session", R"({"id": 1, "cols": 80.0, "rows": 24})",
             "invalid args `cols` for command `resize_session`: invalid type: floating point `80.0`, expected u16"},
        Case{"resize_session", R"({"id": 1, "cols": 8e1, "rows": 24})",
             "invalid args `cols` for command `resize_session`: invalid type: floating point `80.0`, expected u16"},
        Case{"resize_session", R"({"id": "1", "cols": 80, "rows": 24})",
             "invalid args `id` for command `resize_session`: invalid type: string \"1\", expected u32"},
        Case{"resize_session", R"({"id": -1, "cols": 80, "rows": 24})",
             "invalid args `id` for command `resize_session`: invalid value: integer `-1`, expected u32"},
        Case{"resize_session", R"({"id": 4294967296, "cols": 80, "rows": 24})",
             "invalid args `id` for command `resize_session`: invalid value: integer `4294967296`, expected u32"},
        Case{"resize_session", R"({"id": null, "cols": 80, "rows": 24})",
             "invalid args `id` for command `resize_session`: invalid type: null, expected u32"},
        // Two bad arguments: the first in table order is named.
        Case{"resize_session", R"({"rows": "x", "cols": true, "id": 1})",
             "invalid args `cols` for command `resize_session`: invalid type: boolean `true`, expected u16"},
        Case{"audit_read", R"({"limit": 18446744073709551616})",
             "invalid args `limit` for command `audit_read`: invalid type: floating point `18446744073709552000.0`, "
             "expected u64"},
        Case{"set_blur", R"({"enabled": 1})",
             "invalid args `enabled` for command `set_blur`: invalid type: integer `1`, expected a boolean"},
        Case{"open_external", R"({"url": ["a"]})",
             "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
        Case{"open_external", R"({"url": {"a": 1}})",
             "invalid args `url` for command `open_external`: invalid type: map, expected a string"},
        Case{"create_local_session", R"({"cols": 80, "rows": 24, "argv": ["sh", 1]})",
             "invalid args `argv` for command `create_local_session`: invalid type: integer `1`, expected a string"},
        Case{"create_local_session", R"({"cols": 80, "rows": 24, "argv": "sh"})",
             "invalid args `argv` for command `create_local_session`: invalid type: string \"sh\", expected a sequence"},
        Case{"create_local_session", R"({"cols": 80, "rows": 24, "cwd": 5})",
             "invalid args `cwd` for command `create_local_session`: invalid type: integer `5`, expected a string"},
        // exec_run: cwd is required, location has its own reader.
        Case{"exec_run", R"({"location": {"kind": "local"}, "argv": ["true"]})",
             "invalid args `cwd` for command `exec_run`: command exec_run missing required key cwd"},
        Case{"exec_run", R"({"location": {"kind": "local"}, "argv": ["true"], "cwd": null})",
             "invalid args `cwd` for command `exec_run`: invalid type: null, expected a string"},
        Case{"exec_run", R"({"location": {"kind": "local"}, "argv": ["true"], "cwd": "/", "env": {"A": 1}})",
             "invalid args `env` for command `exec_run`: invalid type: integer `1`, expected a string"},
        Case{"exec_run", R"({"location": {"kind": "local"}, "argv": ["true"], "cwd": "/", "env": []})",
             "invalid args `env` for command `exec_run`: invalid type: sequence, expected a map"},
        Case{"exec_run", R"({"location": {"kind": "ssh"}})",
             "invalid args `location` for command `exec_run`: missing field `hostId`"},
        Case{"exec_run", R"({"location": {"kind": "SSH", "hostId": "h"}})",
             "invalid args `location` for command `exec_run`: unknown variant `SSH`, expected `local` or `ssh`"},
        Case{"exec_run", R"({"location": {"hostId": "h"}})",
             "invalid args `location` for command `exec_run`: missing field `kind`"},
        Case{"exec_run", R"({"location": {"kind": 5}})",
             "invalid args `location` for command `exec_run`: invalid type: integer `5`, expected variant identifier"},
        Case{"exec_run", R"({"location": {"kind": "ssh", "hostId": 7}})",
             "invalid args `location` for command `exec_run`: invalid type: integer `7`, expected a string"},
        Case{"exec_run", R"({"location": "local"})",
             "invalid args `location` for command `exec_run`: invalid type: string \"local\", expected internally "
             "tagged enum Location"},
        Case{"exec_run", R"({"location": null})",
             "invalid args `location` for command `exec_run`: invalid type: null, expected internally tagged enum "
             "Location"},
        Case{"exec_run", R"({"location": []})",
             "invalid args `location` for command `exec_run`: missing field `kind`"},
        Case{"exec_run", R"({"location": ["ssh"]})",
             "invalid args `location` for command `exec_run`: invalid length 0, expected struct variant "
             "Location::Ssh with 1 element"},
        Case{"exec_run", R"({"location": ["ssh", "h", "x"]})",
             "invalid args `location` for command `exec_run`: invalid length 2, expected 1 element in sequence"},
        Case{"exec_run", R"({"location": ["local", "x"]})",
             "invalid args `location` for command `exec_run`: invalid length 1, expected 0 elements in sequence"},
        // Accepted locations: the failure moves on to the next argument.
        Case{"exec_run", R"({"location": ["local"]})",
             "invalid args `argv` for command `exec_run`: command exec_run missing required key argv"},
        Case{"exec_run", R"({"location": {"hostId": "h1", "kind": "ssh", "extra": 1}})",
             "invalid args `argv` for command `exec_run`: command exec_run missing required key argv"},
        Case{"exec_run", R"({"location": ["ssh", "h1"]})",
             "invalid args `argv` for command `exec_run`: command exec_run missing required key argv"},
        Case{"exec_run", R"({"location": {"kind": "local", "hostId": 5}})",
             "invalid args `argv` for command `exec_run`: command exec_run missing required key argv"},
        Case{"complete_session_save", R"({"requestId": "1"})",
             "invalid args `requestId` for command `complete_session_save`: invalid type: string \"1\", expected u32"}));

// Wrong-typed and unknown values are quoted in the error only up to 100 bytes, followed by an
// ellipsis. Without that limit the error would be as large as the argument itself.
TEST(Bridge, AFailureEchoesOnlyTheStartOfALongValue) {
  TestApp app;
  // 10 MiB of text, of which only the first 100 bytes may turn up in an error.
  const std::string pasted(10 * 1024 * 1024, 'a');
  const std::string start(100, 'a');
  // The other two arguments are valid, so the failure can only come from id.
  auto r = app.call("resize_session", Json{{"id", pasted}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(r.error(), "invalid args `id` for command `resize_session`: invalid type: string \"" + start +
                           "\u2026\", expected u32");
  // The location reader builds its own message for an unknown kind, and the same limit has to hold
  // there.
  r = app.call("exec_run", Json{{"location", {{"kind", pasted}}}});
  EXPECT_EQ(r.error(),
            "invalid args `location` for command `exec_run`: unknown variant `" + start + "\u2026`, expected `local` or `ssh`");
  // Cut at a character, never inside one: 99 bytes of "a" then "é".
  r = app.call("resize_session", Json{{"id", std::string(99, 'a') + "\u00e9\u00e9"}, {"cols", 80}, {"rows", 24}});
  // "é" takes two bytes in UTF-8, so a cut at byte 100 would leave half of it. The echo steps back
  // to 99 bytes and stays valid text.
  EXPECT_EQ(r.error(), "invalid args `id` for command `resize_session`: invalid type: string \"" +
                           std::string(99, 'a') + "\u2026\", expected u32");
}

// Compares addresses rather than contents. The character buffers are noted before the payload is
// moved into the message, and the body must then find its arguments at the same addresses. A copy
// anywhere between would have equal text but another address.
TEST(Bridge, DecodedValuesAreTakenOverNotCopied) {
  // A body sees the very strings of the message: nothing was duplicated on
  // the way (a pasted document is not copied on the GTK thread).
  const auto* spec = lib::find_command("exec_run");
  // The body passed to run_call below takes the place of the command's own, so no program is
  // started; the spec still decides how the arguments are decoded.
  TestApp app;
  // 1 MiB is far beyond what a string keeps inside its own object. A short string would change
  // address on a plain move, and the comparison would then say nothing about copies.
  std::string big(1 << 20, 'x');
  // Each use of big here makes a separate copy with its own buffer, so the three addresses noted
  // below differ and identify one argument each.
  Json payload = {{"location", {{"kind", "local"}}}, {"argv", {big}}, {"cwd", big}, {"env", {{"A", big}}}};
  // get_ref gives the string stored in the payload, not a copy. The addresses must be read now,
  // since payload is moved from in the call below.
  const void* argv_bytes = payload["argv"][0].get_ref<const std::string&>().data();
  const void* cwd_bytes = payload["cwd"].get_ref<const std::string&>().data();
  const void* env_bytes = payload["env"]["A"].get_ref<const std::string&>().data();
  Result<Json> answer;
  // The test reads answer right after this call without waiting, so run_call has to run the body
  // and answer before it returns.
  lib::detail::run_call(*spec, [&](const lib::Call& c) -> Result<Json> {
    EXPECT_EQ(c.args.text_list("argv")[0].data(), argv_bytes);
    EXPECT_EQ(c.args.text("cwd").data(), cwd_bytes);
    // The map itself may be built anew from the JSON object, but the value strings have to be
    // moved into it.
    EXPECT_EQ(c.args.get<lib::TextMap>("env").at("A").data(), env_bytes);
    return Json();
  }, lib::CommandMessage{"exec_run", std::move(payload), false, app.handle, [&](Result<Json> r) { answer = r; }});
  EXPECT_TRUE(answer.has_value());

  // The same check for an argument that is passed on as JSON: a string inside a saved document
  // must not be copied either.
  const auto* save = lib::find_command("save_settings");
  Json settings = Json::object();
  settings["doc"] = big;
  // Noted before two moves, first into save_payload and then into the message. Neither changes
  // where the characters are.
  const void* doc_bytes = settings["doc"].get_ref<const std::string&>().data();
  Json save_payload = Json::object();
  save_payload["settings"] = std::move(settings);
  lib::detail::run_call(*save, [&](const lib::Call& c) -> Result<Json> {
    // json() hands over the whole settings value, and its doc string still has the buffer it was
    // built with.
    EXPECT_EQ(c.args.json("settings")["doc"].get_ref<const std::string&>().data(), doc_bytes);
    return Json();
  }, lib::CommandMessage{"save_settings", std::move(save_payload), false, app.handle,
                         [&](Result<Json> r) { answer = r; }});
  EXPECT_TRUE(answer.has_value());
}

// Names must match exactly: a plural, other capitals, a space at either end and the empty string
// are all different names.
TEST(Bridge, UnknownNamesAreNotDispatched) {
  TestApp app;
  for (const char* name : {"start_sessions", "Start_Session", " start_session", "start_session ", "", "plugin"}) {
    bool answered = false;
    // A false return means the caller still owns the answer: dispatch has not used the callback
    // and will not.
    EXPECT_FALSE(app.dispatch(name, Json::object(), [&](Result<Json>) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  // Through call, the same refusal comes back as an error that quotes the name as it was given.
  EXPECT_EQ(app.call("Start_Session").error(), "Command Start_Session not found");
}

// Pins the number of commands and the exact set that runs as tasks. A new command needs the count
// changed here, and a new task command must also be named below or match the sftp rule.
TEST(Bridge, TableHoldsEveryCommandWithItsMode) {
  auto table = lib::command_table();
  EXPECT_EQ(table.size(), 133u);
  std::set<std::string_view> names, tasks;
  for (const auto& c : table) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // entry is found.
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    if (c.mode == lib::Mode::Task) tasks.insert(c.name);
  }
  // Fourteen task commands listed by name; the sftp ones are added by rule from the table itself.
  std::set<std::string_view> expected_tasks = {
      "create_ssh_session", "create_telnet_session", "create_serial_session", "list_serial_ports",
      "session_directories", "local_read_text", "local_file_digest", "start_local_forward", "start_remote_forward",
      "start_dynamic_forward", "remote_desktop_open", "webhook_replay", "vault_biometric_unlock",
      "biometric_authenticate"};
  // Every sftp_ command is expected to be a task, apart from the two named here.
  for (auto n : names)
    if (n.starts_with("sftp_") && n != "sftp_disconnect" && n != "sftp_editor_retain") expected_tasks.insert(n);
  // 14 named plus 20 sftp commands. Because the rule picks up new sftp_ names by itself, this
  // count is what makes an addition noticed.
  EXPECT_EQ(expected_tasks.size(), 34u);
  // Comparing whole sets catches both a listed command that is not a task and a task that is not
  // listed.
  EXPECT_EQ(tasks, expected_tasks);
}

// A missing key and an explicit null must look the same to a body: has() is false for both.
TEST(Bridge, OptionalArgumentsTreatNullAsAbsent) {
  const auto* spec = lib::find_command("webhook_delete");
  ASSERT_NE(spec, nullptr);
  for (const char* payload : {"{}", R"({"id": null})"}) {
    // Declared outside the body so that the decoded arguments can be examined once the call is
    // over.
    lib::Args seen;
    TestApp app;
    // Waiting on the promise makes the check independent of the thread that answers.
    std::promise<Result<Json>> done;
    lib::detail::run_call(*spec, [&](const lib::Call& c) -> Result<Json> {
      // Copied, because the call object belongs to run_call and is only borrowed by the body.
      seen = c.args;
      return Json();
    }, lib::CommandMessage{"webhook_delete", Json::parse(payload), false, app.handle,
                           [&](Result<Json> r) { done.set_value(r); }});
    ASSERT_TRUE(done.get_future().get().has_value());
    EXPECT_FALSE(seen.has("id")) << payload;
  }
}

// Runs one payload through all the ways a body reads arguments: a location, a list, plain text, an
// optional map and an optional flag, with a null optional beside them.
TEST(Bridge, BodiesReceiveDecodedValues) {
  const auto* spec = lib::find_command("exec_run");
  TestApp app;
  Result<Json> answer;
  // The body answers with what it read, so one comparison at the end covers every decoded value.
  lib::detail::run_call(*spec, [](const lib::Call& c) -> Result<Json> {
    const auto& loc = c.args.location("location");
    auto env = c.args.opt<lib::TextMap>("env");
    // value_or(false) would hide a lost flag, which is why the payload sets interactive to true.
    return Json{{"kind", loc.kind == lib::Location::Kind::Ssh ? "ssh" : "local"}, {"host", loc.host_id},
                {"argv", c.args.text_list("argv")}, {"cwd", c.args.text("cwd")}, {"env", env ? env->at("A") : ""},
                {"interactive", c.args.opt<bool>("interactive").value_or(false)}};
  }, lib::CommandMessage{"exec_run",
                         Json::parse(R"({"location": {"hostId": "h1", "kind": "ssh"}, "argv": ["ls", "-l"],
                                         "cwd": "/tmp", "env": {"A": "b"}, "interactive": true, "profile": null})"),
                         false, app.handle, [&](Result<Json> r) { answer = r; }});
  // The text is streamed only when the check fails, and only then does error() hold something.
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The payload gives hostId before kind, yet the host arrives: the location reader does not
  // depend on the order of the keys.
  EXPECT_EQ(*answer, Json::parse(R"({"kind": "ssh", "host": "h1", "argv": ["ls", "-l"], "cwd": "/tmp",
                                     "env": "b", "interactive": true})"));
}

// The true in the message marks the payload as bytes. The id of webhook_delete is optional and
// could be left out of a JSON payload, but with bytes even an optional argument is refused.
TEST(Bridge, ByteBodiesAreRefusedForEveryArgument) {
  TestApp app;
  auto* spec = lib::find_command("webhook_delete");
  Result<Json> answer;
  // This body would succeed, so an error can only come from the decoding before it.
  lib::detail::run_call(*spec, [](const lib::Call&) -> Result<Json> { return Json(); },
                        lib::CommandMessage{"webhook_delete", Json(), true, app.handle,
                                            [&](Result<Json> r) { answer = r; }});
  EXPECT_EQ(answer.error(),
            "invalid args `id` for command `webhook_delete`: command webhook_delete expected a value for key id but "
            "the IPC call used a bytes payload");
}

// An exception must not escape run_call or leave the caller waiting. It becomes one failure made
// of the command name and the exception's text.
TEST(Bridge, AThrowingBodyIsAnsweredOnce) {
  TestApp app;
  auto* spec = lib::find_command("open_support_email");
  // Counted rather than flagged, so that a second answer after the exception would be seen.
  int answers = 0;
  std::string text;
  // The body leaves by throwing and returns no result, so run_call has to produce the answer
  // itself.
  lib::detail::run_call(*spec, [](const lib::Call&) -> Result<Json> { throw std::runtime_error("boom"); },
                        lib::CommandMessage{"open_support_email", Json::object(), false, app.handle,
                                            [&](Result<Json> r) {
                                              ++answers;
                                              text = r.error();
                                            }});
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(text, "command open_support_email failed: boom");
}

// Contrasts the two modes through the same dispatch: sftp_home is answered from another thread,
// start_session on this one. Both calls lack their id, so neither gets as far as a session.
TEST(Bridge, TasksAnswerOffTheMainThreadAfterDispatchReturns) {
  TestApp app;
  // Any task command with a missing argument: decoding happens in the task.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  // Taken before dispatch, since the task may answer at any moment afterwards.
  auto fut = answer->get_future();
  std::atomic<bool> returned{false};
  // The callback holds the promise through its own shared pointer. app is captured by reference,
  // which holds because the test waits for the answer before app goes away.
  ASSERT_TRUE(app.dispatch("sftp_home", Json::object(), [&, answer](Result<Json> r) {
    answer->set_value({app.host->on_main_thread(), r.error()});
  }));
  returned = true;
  // Blocks until the task has answered. The pair carries the thread check made inside the
  // callback, as here it would describe the test's own thread.
  auto [on_main, text] = fut.get();
  EXPECT_FALSE(on_main);
  EXPECT_EQ(text, "invalid args `id` for command `sftp_home`: command sftp_home missing required key id");

  // Sync commands answer on the main thread before dispatch returns.
  bool answered_inside = false;
  // A plain bool is enough, because the callback runs on this thread within the call. It stays
  // false if the answer comes late or from elsewhere.
  ASSERT_TRUE(app.dispatch("start_session", Json::object(), [&](Result<Json>) {
    answered_inside = app.host->on_main_thread();
  }));
  EXPECT_TRUE(answered_inside);
}

// A command can be in the table with no body attached. It still decodes its arguments and then
// fails with a text that names it.
TEST(Bridge, CommandsWithoutABodySayWhichAndWhy) {
  // A command without a body whose arguments a filler value can satisfy:
  // profiles and records have readers of their own that want real fields.
  const lib::CommandSpec* spec = nullptr;
  // Takes the first suitable name. Each name in this list must also be in the table, since the
  // result of find_command is used without a check.
  for (auto name : lib::commands_without_body()) {
    const auto* candidate = lib::find_command(name);
    bool plain = std::none_of(candidate->args.begin(), candidate->args.end(), [](const lib::ArgSpec& a) {
      return a.kind == lib::ArgKind::Profile || a.kind == lib::ArgKind::OptProfile || a.kind == lib::ArgKind::Record;
    });
    if (plain) {
      spec = candidate;
      break;
    }
  }
  // Nothing is left to try once every remaining command needs a profile or record, so the test is
  // skipped and not failed.
  if (!spec) GTEST_SKIP() << "every command with plain arguments has its body";
  TestApp app;
  Result<Json> answer;
  // Fill required arguments with values of their kind so decoding succeeds.
  Json payload = Json::object();
  for (const auto& a : spec->args) {
    switch (a.kind) {
      // 1 fits all three widths.
      case lib::ArgKind::U16: case lib::ArgKind::U32: case lib::ArgKind::U64: payload[a.key] = 1; break;
      case lib::ArgKind::Bool: payload[a.key] = true; break;
      case lib::ArgKind::Text: payload[a.key] = "x"; break;
      case lib::ArgKind::TextList: payload[a.key] = Json::array(); break;
      // Null counts as a present value for a JSON argument, unlike for text or numbers.
      case lib::ArgKind::Json: payload[a.key] = nullptr; break;
      case lib::ArgKind::Profile: case lib::ArgKind::Record: payload[a.key] = Json::object(); break;
      case lib::ArgKind::Location: payload[a.key] = {{"kind", "local"}}; break;
      // Optional kinds are left out of the payload, which decoding accepts.
      default: break;
    }
  }
  // An empty body stands for a command that has none. Decoding comes first, so without the filler
  // values the error would be about a missing key instead.
  lib::detail::run_call(*spec, lib::Body(), lib::CommandMessage{std::string(spec->name), payload, false, app.handle,
                                                                [&](Result<Json> r) { answer = r; }});
  EXPECT_EQ(answer.error(), "command " + std::string(spec->name) + " is not available in this build");
}

// Event names may hold letters, digits and the signs - / : _ as used in the accepted name below.
// The empty name, a space, a dot, a non-ASCII letter and a line break are each refused.
TEST(Events, NamesAreCheckedAndPayloadsSentOnce) {
  TestApp app;
  for (const char* bad : {"", "session output", "a.b", "é", "x\n"})
    EXPECT_FALSE(app.handle.emit(bad, Json::object()).has_value()) << bad;
  ASSERT_TRUE(app.handle.emit("session-output/a:b_C9", Json{{"b", 1}, {"a", 2}}).has_value());
  auto events = app.host->events();
  // Exactly one event: the refused names above left nothing behind, and the accepted one was sent
  // once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session-output/a:b_C9");
  // emit addresses no single receiver, so the label stays empty.
  EXPECT_EQ(events[0].label, "");
  // The object was built with b first; its keys come out sorted.
  EXPECT_EQ(events[0].payload.dump(), R"({"a":2,"b":1})");
  // "x" is made of accepted characters, so the name is not what makes this fail.
  EXPECT_FALSE(app.handle.emit_to("other", "x", Json()).has_value());
}

}  // namespace
