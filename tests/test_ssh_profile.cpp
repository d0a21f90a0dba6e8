// The SshProfile record: defaults, every field's type rules, the array
// form, and the texts a command fails with when its `profile` is wrong.
#include <gtest/gtest.h>

#include "sessions/ssh_profile.h"
#include "support/test_app.h"

using namespace pelko_lib;
using sessions::parse_ssh_profile;
using sessions::SshProfile;

namespace {

// The keys "id" and "name" are not part of the record and are passed over without an error.
TEST(SshProfile, HostAndUsernameAloneTakeEveryDefault) {
  auto p = parse_ssh_profile(Json::parse(R"({"host": "h", "username": "u", "id": 7, "name": "x"})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->host, "h");
  EXPECT_EQ(p->port, 22);
  EXPECT_EQ(p->username, "u");
  EXPECT_EQ(p->auth, "agent");
  // Each of these is tested for being set, not for its content: an empty string would count as set
  // and fail here.
  EXPECT_FALSE(p->key_path || p->certificate_path || p->passphrase || p->password);
  EXPECT_FALSE(p->strict || p->forward_agent || p->persistent);
  EXPECT_FALSE(p->jump);
}

TEST(SshProfile, EveryFieldIsReadAndTheJumpChainCopiesDeeply) {
  auto p = parse_ssh_profile(Json::parse(R"({
    "host": "", "port": 65535, "username": "", "auth": "KEY", "key_path": "~/k", "certificate_path": "",
    "passphrase": "pp", "password": null, "strict": false, "forward_agent": true, "persistent": null,
    "jump": {"host": "j1", "username": "ju", "port": 0, "jump": ["j2", 2222, "ju2", "password"]}})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->port, 65535);
  // The reader keeps `auth` as it was written: "KEY" is neither put in lower case nor refused.
  EXPECT_EQ(p->auth, "KEY");
  EXPECT_EQ(p->key_path, "~/k");
  // An empty string is a value of its own, while the null given for `password` leaves that field
  // unset.
  EXPECT_EQ(p->certificate_path, "");
  EXPECT_EQ(p->passphrase, "pp");
  EXPECT_FALSE(p->password);
  EXPECT_EQ(p->strict, false);
  EXPECT_EQ(p->forward_agent, true);
  EXPECT_FALSE(p->persistent);
  ASSERT_TRUE(p->jump);
  EXPECT_EQ(p->jump->host, "j1");
  // 0 is accepted. The range is that of 16 bits, 0 to 65535, with no rule about which ports make
  // sense.
  EXPECT_EQ(p->jump->port, 0);
  ASSERT_TRUE(p->jump->jump);
  // This hop came as an array, read by position: host, port, username, auth. It stops after four
  // elements, and the rest take their defaults.
  EXPECT_EQ(p->jump->jump->host, "j2");
  EXPECT_EQ(p->jump->jump->port, 2222);
  EXPECT_EQ(p->jump->jump->auth, "password");
  EXPECT_FALSE(p->jump->jump->jump);

  // The copy is made before the original loses its chain, so the checks below show that it owns
  // its hops down to the second one.
  SshProfile copy = *p;
  p->jump = sessions::JumpHost();
  ASSERT_TRUE(copy.jump && copy.jump->jump);
  EXPECT_EQ(copy.jump->jump->username, "ju2");
}

// One refused input with the exact text it must fail with.
struct Bad {
  const char* json;
  const char* error;
};

class SshProfileRefusals : public ::testing::TestWithParam<Bad> {};

TEST_P(SshProfileRefusals, NameTheFirstProblem) {
  // The input itself is valid JSON; what is refused is its shape. Only the first problem met is
  // reported, so the order of reading is part of what is tested.
  auto p = parse_ssh_profile(Json::parse(GetParam().json));
  ASSERT_FALSE(p.has_value()) << GetParam().json;
  EXPECT_EQ(p.error(), GetParam().error);
}

// Fields that are present are checked before missing ones are reported. In an array the number
// given is the place of the first required element that is absent: ["h"] fails with length 2, not
// 1, because the port may be left out and the username at index 2 may not.
INSTANTIATE_TEST_SUITE_P(
    Texts, SshProfileRefusals,
    ::testing::Values(
        Bad{R"({"username": "u"})", "missing field `host`"},
        Bad{R"({"host": "h"})", "missing field `username`"},
        Bad{R"({})", "missing field `host`"},
        Bad{R"({"Host": "h", "username": "u"})", "missing field `host`"},
        Bad{R"({"host": "h", "username": "u", "port": 65536})", "invalid value: integer `65536`, expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": 70000})", "invalid value: integer `70000`, expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": -1})", "invalid value: integer `-1`, expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": 22.0})", "invalid type: floating point `22.0`, expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": "22"})", "invalid type: string \"22\", expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": true})", "invalid type: boolean `true`, expected u16"},
        Bad{R"({"host": "h", "username": "u", "port": null})", "invalid type: null, expected u16"},
        Bad{R"({"host": "h", "username": "u", "auth": null})", "invalid type: null, expected a string"},
        Bad{R"({"host": 1, "username": "u"})", "invalid type: integer `1`, expected a string"},
        Bad{R"({"host": "h", "username": "u", "key_path": 5})", "invalid type: integer `5`, expected a string"},
        Bad{R"({"host": "h", "username": "u", "strict": 1})", "invalid type: integer `1`, expected a boolean"},
        Bad{R"({"host": "h", "username": "u", "strict": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        Bad{R"({"host": "h", "username": "u", "jump": {}})", "missing field `host`"},
        Bad{R"({"host": "h", "username": "u", "jump": "j"})", "invalid type: string \"j\", expected struct SshProfile"},
        Bad{R"({"host": "h", "username": "u", "jump": {"host": "j", "username": "u", "port": -5}})",
            "invalid value: integer `-5`, expected u16"},
        // Keys are visited in byte order: `auth` comes before `port`.
        Bad{R"({"port": "x", "auth": 3, "host": "h", "username": "u"})", "invalid type: integer `3`, expected a string"},
        // ... and a jump host's problem is met at `jump`: after `auth` and
        // `host`, before `port` and the fields that never came.
        Bad{R"({"port": "x", "jump": {"username": "j"}})", "missing field `host`"},
        Bad{R"({"port": "x", "jump": {"host": "j", "username": "k"}})", "invalid type: string \"x\", expected u16"},
        Bad{R"({"auth": 1, "jump": {"username": "j"}})", "invalid type: integer `1`, expected a string"},
        Bad{R"({"host": "h", "jump": {"host": "j", "username": "k", "jump": ["k2"]}})",
            "invalid length 2, expected struct SshProfile with 12 elements"},
        Bad{R"({"host": "h", "jump": {"host": "j", "username": "k"}})", "missing field `username`"},
        Bad{R"(["h", 22, "u", "agent", null, null, null, null, null, {"host": "j", "username": 2}, 5])",
            "invalid type: integer `2`, expected a string"},
        Bad{R"(["h", 22, "u", "agent", null, null, null, null, null, {"host": "j", "username": "k"}, 5])",
            "invalid type: integer `5`, expected a boolean"},
        Bad{R"(null)", "invalid type: null, expected struct SshProfile"},
        Bad{R"("h")", "invalid type: string \"h\", expected struct SshProfile"},
        Bad{R"([])", "invalid length 0, expected struct SshProfile with 12 elements"},
        Bad{R"(["h"])", "invalid length 2, expected struct SshProfile with 12 elements"},
        Bad{R"(["h", 22])", "invalid length 2, expected struct SshProfile with 12 elements"},
        Bad{R"(["h", null, "u"])", "invalid type: null, expected u16"},
        Bad{R"(["h", 22, "u", "agent", null, null, null, null, null, null, null, null, 1])",
            "invalid length 13, expected fewer elements in array"}));

// A profile whose jump chain is `hops` long, each hop in object or array form.
Json chain(std::size_t hops, bool arrays = false) {
  Json p = Json{{"host", "target"}, {"username", "u"}};
  // Points at the innermost hop so far, so each round hangs the next one there without walking the
  // chain again.
  Json* tail = &p;
  for (std::size_t i = 1; i <= hops; ++i) {
    Json hop = arrays ? Json::array({"j" + std::to_string(i), 22u, "u"}) : Json{{"host", "j" + std::to_string(i)}, {"username", "u"}};
    // An array hop starts with three elements. "agent" makes four and nulls fill it up to nine, so
    // the next hop lands at index 9, the place of `jump`. The target itself is an object in both
    // forms.
    if (tail->is_array()) {
      tail->push_back("agent");
      while (tail->size() < 9) tail->push_back(nullptr);
      tail->push_back(std::move(hop));
      // Taken only after the push, which may move the array's elements and leave an earlier
      // pointer dangling.
      tail = &(*tail)[9];
    } else {
      (*tail)["jump"] = std::move(hop);
      tail = &(*tail)["jump"];
    }
  }
  return p;
}

TEST(SshProfile, AJumpChainHasALimitAndIsWalkedWithoutRecursion) {
  for (bool arrays : {false, true}) {
    // The limit is inclusive: a chain of exactly kMaxJumpHosts is read in full, and the loop below
    // counts its hops.
    auto longest = parse_ssh_profile(chain(sessions::kMaxJumpHosts, arrays));
    ASSERT_TRUE(longest) << longest.error();
    std::size_t hops = 0;
    for (const SshProfile* p = &*longest; p->jump; p = &*p->jump) ++hops;
    EXPECT_EQ(hops, sessions::kMaxJumpHosts);
    // One hop too many tests the limit itself. 20,000 hops test that a very deep chain is turned
    // away with the same text and does not use up the stack first.
    for (std::size_t n : {sessions::kMaxJumpHosts + 1, std::size_t(20'000)})
      EXPECT_EQ(parse_ssh_profile(chain(n, arrays)).error(), sessions::kJumpChainTooLongText) << n;
  }
  // A chain built in code, far longer than any the reader lets in, copies
  // and goes away one hop at a time.
  SshProfile built;
  built.host = "target";
  for (int i = 0; i < 100'000; ++i) {
    SshProfile outer;
    outer.host = "h" + std::to_string(i);
    // Builds from the inside out: each round wraps the chain so far in one more host. "target"
    // stays innermost and h99999 ends up outermost. Moving avoids copying the whole chain in every
    // round.
    outer.jump = sessions::JumpHost(std::move(built));
    built = std::move(outer);
  }
  SshProfile copy = built;
  std::size_t hops = 0;
  const SshProfile* p = &copy;
  for (; p->jump; p = &*p->jump) ++hops;
  EXPECT_EQ(hops, 100'000u);
  EXPECT_EQ(p->host, "target");
  // Assigning an empty profile releases all 100,000 hops at once. Nested destructor calls to that
  // depth could overflow the stack.
  copy = SshProfile();
  EXPECT_FALSE(copy.jump);

  pelko_test::TestApp app;
  Json payload = {{"cols", 80}, {"rows", 24}};
  payload["profile"] = chain(20'000);  // moved in: a copy of so deep a value would recurse
  // The command's own reading of its arguments must hold to the limit too, and it puts the
  // argument and command names before the text.
  auto r = app.call("create_ssh_session", std::move(payload));
  EXPECT_EQ(r.error(), std::string("invalid args `profile` for command `create_ssh_session`: ") +
                           sessions::kJumpChainTooLongText);
}

TEST(SshProfile, CommandsRefuseABadProfileBeforeAnyWork) {
  pelko_test::TestApp app;
  // A profile that is null is present with the wrong type. Leaving the key out, as the next call
  // does, gives a different text.
  auto r = app.call("create_ssh_session", Json::parse(R"({"profile": null, "cols": 80, "rows": 24})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `profile` for command `create_ssh_session`: invalid type: null, expected struct SshProfile");
  r = app.call("sftp_connect", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `profile` for command `sftp_connect`: command sftp_connect missing required key profile");
  // A field missing inside the profile is reported with the reader's own text after the prefix.
  r = app.call("sftp_connect", Json::parse(R"({"profile": {"host": "h"}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `profile` for command `sftp_connect`: missing field `username`");
}

TEST(SshProfile, BodiesReceiveTheDecodedRecord) {
  const auto* spec = lib::find_command("exec_run");
  pelko_test::TestApp app;
  Result<Json> answer;
  // Stands in for the command's real body, so nothing is run. It returns what it decoded, or
  // "none" if no profile came through.
  auto body = [](const lib::Call& c) -> Result<Json> {
    auto p = sessions::opt_profile_arg(c.args);
    return p ? Json(p->host + ":" + std::to_string(p->port)) : Json("none");
  };
  // The reply is stored by reference and read straight afterwards, so it has to arrive before
  // run_call returns.
  lib::detail::run_call(*spec, body, lib::CommandMessage{"exec_run", Json::parse(R"({"location": {"kind": "local"},
      "argv": [], "cwd": "/", "profile": {"host": "h", "username": "u", "port": 2200}})"), false, app.handle,
      [&](Result<Json> r) { answer = r; }});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // 2200 is not the default port, so the answer shows that the body got the caller's values and
  // not a fresh record.
  EXPECT_EQ(*answer, "h:2200");
}

}  // namespace
