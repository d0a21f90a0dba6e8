// The audit log through the bridge on a real file in a temporary
// configuration folder: what an append writes, what a tolerant read keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::TempDir;
using pelko_test::TestApp;
namespace fs = std::filesystem;

namespace {

class Audit : public ::testing::Test {
 protected:
  TempDir root;
  fs::path cfg = root / "xdg" / "pelko";
  fs::path log = cfg / "audit.log";
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  TestApp app;

  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = app.call(name, payload);
    return r ? r->dump() : "failed: " + r.error();
  }
  std::string read(std::uint64_t limit) { return outcome("audit_read", {{"limit", limit}}); }
};

TEST_F(Audit, AppendWritesOneCompactSortedLineWithTheCoresTime) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::pair<Json, std::string> cases[] = {
      {Json{{"action", "unlock"}}, R"({"action":"unlock","ts":T})"},
      {Json{{"zone", "z"}, {"nested", {{"b", 1}, {"a", 2}}}}, R"({"nested":{"a":2,"b":1},"ts":T,"zone":"z"})"},
      {Json{{"ts", 5}, {"action", "x"}}, R"({"action":"x","ts":T})"},
      {Json("text"), R"({"ts":T})"},
      {Json(42), R"({"ts":T})"},
      {Json::array({1, 2}), R"({"ts":T})"},
      {Json(), R"({"ts":T})"},
  };
  std::string expected;
  for (auto& [event, line] : cases) {
    ASSERT_EQ(outcome("audit_append", {{"event", event}}), "null");
    expected += line + "\n";
  }
  std::string written = pelko_test::read_bytes(log);
  // Put the time stamps back to T: each within a few seconds of now.
  std::string normalised;
  for (std::size_t i = 0; i < written.size();) {
    if (written.compare(i, 5, "\"ts\":") == 0) {
      std::size_t end = i + 5;
      while (end < written.size() && std::isdigit(static_cast<unsigned char>(written[end]))) ++end;
      const long long ts = std::stoll(written.substr(i + 5, end - i - 5));
      EXPECT_LE(std::llabs(ts - now), 5);
      normalised += "\"ts\":T";
      i = end;
    } else {
      normalised += written[i++];
    }
  }
  EXPECT_EQ(normalised, expected);
  EXPECT_EQ(pelko_test::mode_of(log), 0600u);
}

TEST_F(Audit, ReadIsTolerantAndLimitsAfterParsing) {
  EXPECT_EQ(read(10), "[]");
  fs::create_directories(cfg);
  pelko_test::write_bytes(log, "{\"n\":1}\n{\"n\":2}\r\n\n   \n{\"n\":3}\nnot json {\n{\"n\":4}\n\"a text\"\n{\"n\":5}");
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "[]"},
      {2, R"(["a text",{"n":5}])"},
      {5, R"([{"n":2},{"n":3},{"n":4},"a text",{"n":5}])"},
      {100, R"([{"n":1},{"n":2},{"n":3},{"n":4},"a text",{"n":5}])"},
  };
  for (auto& [limit, entries] : cases) EXPECT_EQ(read(limit), entries) << limit;
  EXPECT_NE(pelko_test::read_bytes(log).find("not json {"), std::string::npos);

  // A line that is not UTF-8 is skipped like any other damaged line: one
  // bad line among eight leaves the seven others.
  std::string mixed;
  for (int n = 1; n <= 8; ++n) mixed += n == 5 ? "{\"bad\":\"\xff\"}\n" : "{\"n\":" + std::to_string(n) + "}\n";
  pelko_test::write_bytes(log, mixed);
  EXPECT_EQ(read(10), R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":6},{"n":7},{"n":8}])");
  // A byte sequence cut in the middle of a line's last character.
  pelko_test::write_bytes(log, "{\"n\":1}\n{\"n\":\"\xc3\"}\n{\"n\":3}");
  EXPECT_EQ(read(10), R"([{"n":1},{"n":3}])");
  EXPECT_EQ(outcome("audit_read", {{"limit", -1}}).rfind("failed: invalid", 0), 0u);
}

TEST_F(Audit, ClearRemovesTheLogAndIgnoresAMissingOne) {
  ASSERT_EQ(outcome("audit_append", {{"event", Json{{"a", 1}}}}), "null");
  EXPECT_EQ(outcome("audit_clear"), "null");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(outcome("audit_clear"), "null");
  ASSERT_EQ(outcome("audit_append", {{"event", Json{{"a", 2}}}}), "null");
  EXPECT_EQ(Json::parse(read(10))[0]["a"], 2);

  // A log that exists and cannot be removed is a failure with its text.
  fs::remove(log);
  fs::create_directories(log / "inside");
  EXPECT_EQ(outcome("audit_clear"), "failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(log / "inside"));
}

}  // namespace
