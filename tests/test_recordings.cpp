// Recording documents and their store, against a real configuration folder
// in a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "recordings/cast_format.h"
#include "recordings/recordings_store.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"
#include "util/os_error.h"

using namespace pelko_lib;
using namespace pelko_lib::recordings;
using pelko_test::read_bytes;
using pelko_test::TempDir;
using pelko_test::TestApp;
using pelko_test::write_bytes;
namespace fs = std::filesystem;

namespace {

// A frame built here has no `cols` or `rows` key at all, which is the normal form: the two are
// optional, and a case that needs them adds them itself.
Json frame(std::uint64_t t, std::string bytes = "") { return Json{{"tOffsetMs", t}, {"bytes", bytes}}; }

// The valid document that the other helpers start from. Its offsets 0 and 10 rise and stay below
// `durationMs` 1000, so a case can break one rule without tripping another. `bytes` holds padded
// base64: "aGk=" decodes to the two bytes "hi".
Json document(const std::string& id = "rec-1", std::uint64_t started_at = 1000) {
  return Json{{"version", 1u},    {"id", id},
              {"source", "host"}, {"host", "example.org"},
              {"startedAt", started_at},
              {"cols", 80u},      {"rows", 24u},
              {"durationMs", 1000u},
              {"truncated", false},
              {"frames", Json::array({frame(0, "aGk="), frame(10, "")})}};
}

// Applies `change` to a fresh copy of the valid document, so a verdict other than valid comes from
// that change alone and nothing carries over between cases.
std::string with(const std::function<void(Json&)>& change) {
  Json d = document();
  change(d);
  return d.dump();
}

// All offsets are 0 and all `bytes` empty, which the reader accepts, so the number of frames is
// the one thing that can fail.
std::string many_frames(std::size_t n) {
  return with([&](Json& d) { d["frames"] = Json::array(); for (std::size_t i = 0; i < n; ++i) d["frames"].push_back(frame(0)); });
}

// The first frame is always filled with `kMaxRecordingFrameBytes` bytes, so `n` has an effect only
// above that. For the limit plus one, a second frame carries a single byte: neither frame is too
// large alone, which shows that the limit applies to the sum over the frames.
std::string decoded_total(std::size_t n) {
  std::string bytes(kMaxRecordingFrameBytes, 'x');
  return with([&](Json& d) {
    d["frames"] = Json::array({frame(0, base64_encode(bytes))});
    if (n > bytes.size()) d["frames"].push_back(frame(1, base64_encode(std::string(n - bytes.size(), 'y'))));
  });
}

struct FormatCase {
  const char* rule;
  std::string text;
  std::string_view error;  // empty: valid
};

std::vector<FormatCase> format_cases() {
  const std::string valid = document().dump();
  // Trailing spaces bring the text to exactly the size limit. They are legal after a JSON value,
  // so this case also shows that the size check refuses only what is above the limit.
  std::string padded = valid + std::string(kMaxRecordingTextBytes - valid.size(), ' ');
  std::string emoji_host;
  // One character is four bytes in UTF-8 and two units in UTF-16, so the host becomes 2048 bytes
  // or 1024 units long. It is still valid, while 513 ASCII letters are not: the limit of 512
  // counts code points.
  for (int i = 0; i < 512; ++i) emoji_host += "\xF0\x9F\x98\x80";
  // The expected error tells which step refused the text. A number that does not fit its field's
  // type is a format error, one that fits but breaks a rule is a metadata error: version 256
  // against version 2, cols 70000 against cols 1001. Where two rules are broken, the earlier step
  // wins, so a bad id hides bad frame bytes. Moving a check in the reader can therefore change
  // these verdicts even if the same documents are refused.
  return {
      {"valid", valid, ""},
      {"4 MiB exactly goes on to parsing", padded, ""},
      {"4 MiB + 1 byte", std::string(kMaxRecordingTextBytes + 1, 'x'), kTooLarge},
      {"empty text", "", kInvalidFormat},
      {"white space only", " \t\r\n", kInvalidFormat},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, kInvalidFormat},
      {"second value", valid + " {}", kInvalidFormat},
      {"stray character", valid + "x", kInvalidFormat},
      {"unknown key", with([](Json& d) { d["extra"] = 1; }), kInvalidFormat},
      {"unknown frame key", with([](Json& d) { d["frames"][0]["extra"] = 1; }), kInvalidFormat},
      {"duplicate key", "{\"version\":1," + valid.substr(1), kInvalidFormat},
      {"missing key", with([](Json& d) { d.erase("truncated"); }), kInvalidFormat},
      {"missing frame key", with([](Json& d) { d["frames"][0].erase("bytes"); }), kInvalidFormat},
      {"version 2", with([](Json& d) { d["version"] = 2u; }), kInvalidMetadata},
      {"version 256", with([](Json& d) { d["version"] = 256u; }), kInvalidFormat},
      {"version 1.0", with([](Json& d) { d["version"] = 1.0; }), kInvalidFormat},
      {"version 1e0", std::string(valid).replace(valid.find("\"version\":1"), 11, "\"version\":1e0"), kInvalidFormat},
      {"version as text", with([](Json& d) { d["version"] = "1"; }), kInvalidFormat},
      {"cols 1", with([](Json& d) { d["cols"] = 1u; }), kInvalidMetadata},
      {"cols 1001", with([](Json& d) { d["cols"] = 1001u; }), kInvalidMetadata},
      {"cols 70000", with([](Json& d) { d["cols"] = 70000u; }), kInvalidFormat},
      {"cols -1", with([](Json& d) { d["cols"] = -1; }), kInvalidFormat},
      {"rows 0", with([](Json& d) { d["rows"] = 0u; }), kInvalidMetadata},
      {"id of 80", with([](Json& d) { d["id"] = std::string(80, 'a'); }), ""},
      {"id of 81", with([](Json& d) { d["id"] = std::string(81, 'a'); }), kInvalidMetadata},
      {"empty id", with([](Json& d) { d["id"] = ""; }), kInvalidMetadata},
      {"id with underscore", with([](Json& d) { d["id"] = "a_b"; }), kInvalidMetadata},
      {"id with dot", with([](Json& d) { d["id"] = "a.b"; }), kInvalidMetadata},
      {"id with space", with([](Json& d) { d["id"] = "a b"; }), kInvalidMetadata},
      {"id with separator", with([](Json& d) { d["id"] = "../x"; }), kInvalidMetadata},
      {"id non-ASCII", with([](Json& d) { d["id"] = "\xC3\xA9"; }), kInvalidMetadata},
      {"source other", with([](Json& d) { d["source"] = "remote"; }), kInvalidMetadata},
      {"host null", with([](Json& d) { d["host"] = nullptr; }), ""},
      {"host missing", with([](Json& d) { d.erase("host"); }), ""},
      {"host of 512 outside the BMP", with([&](Json& d) { d["host"] = emoji_host; }), ""},
      {"host of 513", with([](Json& d) { d["host"] = std::string(513, 'h'); }), kInvalidMetadata},
      {"startedAt at its limit", with([](Json& d) { d["startedAt"] = kMaxStartedAtMs; }), ""},
      {"startedAt above", with([](Json& d) { d["startedAt"] = kMaxStartedAtMs + 1; }), kInvalidMetadata},
      {"durationMs at its limit", with([](Json& d) { d["durationMs"] = kMaxDurationMs; }), ""},
      {"durationMs above", with([](Json& d) { d["durationMs"] = kMaxDurationMs + 1; }), kInvalidMetadata},
      {"truncated not a boolean", with([](Json& d) { d["truncated"] = "no"; }), kInvalidFormat},
      {"frames not an array", with([](Json& d) { d["frames"] = Json::object(); }), kInvalidFormat},
      {"no frames", with([](Json& d) { d["frames"] = Json::array(); }), ""},
      {"20000 frames", many_frames(kMaxRecordingFrames), ""},
      {"20001 frames", many_frames(kMaxRecordingFrames + 1), kInvalidMetadata},
      {"frame cols without rows", with([](Json& d) { d["frames"][0]["cols"] = 80u; }), kInvalidFrame},
      {"frame rows without cols", with([](Json& d) { d["frames"][0]["rows"] = 24u; }), kInvalidFrame},
      {"frame size both null", with([](Json& d) { d["frames"][0]["cols"] = nullptr; d["frames"][0]["rows"] = nullptr; }), ""},
      {"frame size out of range", with([](Json& d) { d["frames"][0]["cols"] = 1u; d["frames"][0]["rows"] = 24u; }), kInvalidFrame},
      {"frame size", with([](Json& d) { d["frames"][0]["cols"] = 1000u; d["frames"][0]["rows"] = 1u; }), ""},
      {"equal offsets", with([](Json& d) { d["frames"][1]["tOffsetMs"] = 0u; }), ""},
      {"offset back in time", with([](Json& d) { d["frames"][0]["tOffsetMs"] = 20u; }), kInvalidFrame},
      {"offset equal to duration", with([](Json& d) { d["frames"][1]["tOffsetMs"] = 1000u; }), ""},
      {"offset above duration", with([](Json& d) { d["frames"][1]["tOffsetMs"] = 1001u; }), kInvalidFrame},
      {"bytes unpadded", with([](Json& d) { d["frames"][0]["bytes"] = "QQ"; }), kInvalidBytes},
      {"bytes with leftover bits", with([](Json& d) { d["frames"][0]["bytes"] = "QR=="; }), kInvalidBytes},
      {"bytes with a line break", with([](Json& d) { d["frames"][0]["bytes"] = "QQ==\n"; }), kInvalidBytes},
      {"bytes URL-safe", with([](Json& d) { d["frames"][0]["bytes"] = "-_8="; }), kInvalidBytes},
      {"bytes not text", with([](Json& d) { d["frames"][0]["bytes"] = 5u; }), kInvalidFormat},
      {"2 MiB decoded", decoded_total(kMaxRecordingFrameBytes), ""},
      {"2 MiB + 1 decoded", decoded_total(kMaxRecordingFrameBytes + 1), kTooLarge},
      {"first failing step decides",
       with([](Json& d) { d["id"] = "a.b"; d["frames"][0]["bytes"] = "!"; }), kInvalidMetadata},
      {"array form", R"([1,"rec-1","local",null,5,80,24,100,true,[[0,"aGk=",null,null],{"tOffsetMs":5,"bytes":""}]])", ""},
      {"array form of nine", R"([1,"rec-1","local",null,5,80,24,100,true])", kInvalidFormat},
      {"array form of eleven", R"([1,"rec-1","local",null,5,80,24,100,true,[],1])", kInvalidFormat},
      {"frame array of three", R"([1,"rec-1","local",null,5,80,24,100,true,[[0,"",null]]])", kInvalidFormat},
      {"lone surrogate", with([](Json& d) { d["host"] = "SURROGATE"; }).replace(
                             with([](Json& d) { d["host"] = "SURROGATE"; }).find("SURROGATE"), 9, "\\ud800"),
       kInvalidFormat},
  };
}

TEST(CastFormat, EveryRuleInOrder) {
  for (const auto& c : format_cases()) {
    auto r = parse_cast_recording(c.text);
    // The streamed `r.error()` is evaluated only when the expectation fails, and then `r` does
    // hold an error.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.rule << ": " << r.error();
    else
      EXPECT_EQ(r ? "valid" : r.error(), c.error) << c.rule;
  }
}

// The table the page's reader is run on too (ui/src/recording/castGrammar.test.ts):
// both readers give every document the same verdict.
TEST(CastFormat, TheTableSharedWithThePage) {
  const auto table = Json::parse(read_bytes(fs::path(std::getenv("PELKO_SOURCE_DIR")) / "tests/fixtures/cast_grammar.json"));
  // Keeps the test from passing on an empty or cut-down table, for which the loop below would
  // check little or nothing.
  ASSERT_GT(table.size(), 50u);
  for (const auto& c : table) {
    auto r = parse_cast_recording(c["text"].get<std::string>());
    EXPECT_EQ(r ? "ok" : r.error(), c["verdict"].get<std::string>()) << c["name"].get<std::string>();
  }
}

// Only the second frame is given a size, so both states of the optional fields are read back. The
// bytes are compared as base64 text: the record keeps them encoded, although the reader has
// checked that they decode.
TEST(CastFormat, ReadsTheRecord) {
  auto r = parse_cast_recording(with([](Json& d) { d["frames"][1]["cols"] = 100u; d["frames"][1]["rows"] = 30u; }));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->id, "rec-1");
  EXPECT_EQ(r->source, "host");
  EXPECT_EQ(r->host, "example.org");
  EXPECT_EQ(r->started_at, 1000u);
  EXPECT_EQ(r->cols, 80);
  EXPECT_EQ(r->rows, 24);
  ASSERT_EQ(r->frames.size(), 2u);
  EXPECT_EQ(r->frames[0].bytes, "aGk=");
  EXPECT_FALSE(r->frames[0].cols.has_value());
  EXPECT_EQ(r->frames[1].cols, 100);
  EXPECT_EQ(r->frames[1].rows, 30);
}

// ---- the store ----

class RecordingsStore : public ::testing::Test {
 protected:
  // `config` is only named here, not created. The tests rely on that: the store has to make the
  // folder itself, and a refused call must leave it absent.
  RecordingsStore() : config_env_("XDG_CONFIG_HOME", (home_.path() / "config").string()) {}

  fs::path folder() const { return home_.path() / "config/pelko/recordings"; }
  fs::path file(const std::string& id) const { return folder() / (id + ".cast"); }

  // Saves through the store function directly, not through the command. A failed `ASSERT_TRUE` in
  // a helper returns from the helper alone, so the calling test is marked as failed but runs on.
  void save(const std::string& id, std::uint64_t started_at, const std::string& pad = "") {
    Json d = document(id, started_at);
    auto r = recording_save(d.dump() + pad);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
  }
  // Keeps the order of the listing, newest `startedAt` first. A listing is not a pure read: it
  // also removes leftover temporary files and applies the retention limits, so a call to this
  // helper can change the folder.
  std::vector<std::string> listed_ids() {
    auto list = recording_list();
    if (!list) throw std::runtime_error(list.error());
    std::vector<std::string> ids;
    for (auto& s : *list) ids.push_back(s["id"]);
    return ids;
  }
  // A file of `size` bytes that is no recording (a sparse file: quick to make).
  void invalid_file(const std::string& name, std::uint64_t size) {
    // The file is created empty and then extended, so it reads as zero bytes, which are not JSON.
    // Mode 0600 is what a stored recording has, which leaves the content or the size as the reason
    // for refusing it.
    write_bytes(folder() / name, "");
    fs::resize_file(folder() / name, size);
    chmod((folder() / name).c_str(), 0600);
  }

  // The order of these members matters: the environment variable is built from the path of
  // `home_`, and `app_` is constructed when the variable is already set. Destruction runs the
  // other way round, so the folder's owner goes last.
  TempDir home_;
  pelko_test::ScopedEnv config_env_;
  TestApp app_;
};

TEST_F(RecordingsStore, SaveLoadListDeleteThroughTheCommands) {
  // The placeholder "failed" turns an error into a plain mismatch. This first listing also creates
  // the folder whose mode is checked next.
  EXPECT_EQ(app_.call("recording_list").value_or(Json("failed")), Json::array());
  EXPECT_EQ(pelko_test::mode_of(folder()), 0700u);

  // Stored byte for byte: layout and key order as sent.
  std::string raw = "{ \"version\":1,\"id\":\"rec-1\",\"source\":\"local\",\"startedAt\":5,\n"
                    "  \"cols\":80,\"rows\":24,\"durationMs\":7,\"truncated\":true,\"frames\":[] }\n";
  ASSERT_TRUE(app_.call("recording_save", {{"raw", raw}}).has_value());
  EXPECT_EQ(read_bytes(file("rec-1")), raw);
  EXPECT_EQ(pelko_test::mode_of(file("rec-1")), 0600u);
  // Loading returns the stored text as one JSON string, not as a parsed document, so the page gets
  // back the exact bytes it sent.
  EXPECT_EQ(app_.call("recording_load", {{"id", "rec-1"}}).value_or(Json()), Json(raw));
  // An entry holds the metadata without the frames, plus `sizeBytes`, the length of the stored
  // text with its white space. The `host` key is left out because this document has none; the
  // second document below has one and shows it.
  EXPECT_EQ(app_.call("recording_list").value_or(Json()),
            Json::array({Json{{"cols", 80}, {"durationMs", 7}, {"id", "rec-1"}, {"rows", 24},
                              {"sizeBytes", raw.size()}, {"source", "local"}, {"startedAt", 5},
                              {"truncated", true}, {"version", 1}}}));

  // A second save of the same id replaces the text; one entry stays.
  std::string second = document("rec-1", 9).dump();
  ASSERT_TRUE(app_.call("recording_save", {{"raw", second}}).has_value());
  EXPECT_EQ(read_bytes(file("rec-1")), second);
  auto list = app_.call("recording_list");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["host"], "example.org");

  ASSERT_TRUE(app_.call("recording_delete", {{"id", "rec-1"}}).has_value());
  EXPECT_FALSE(fs::exists(file("rec-1")));
  // Deleting a recording that is already gone succeeds with null, whereas loading it reports the
  // system's "not found" text.
  EXPECT_TRUE(app_.call("recording_delete", {{"id", "rec-1"}}).value_or(Json("failed")).is_null());
  EXPECT_EQ(app_.call("recording_load", {{"id", "rec-1"}}).error(), os_error_text(ENOENT));
  EXPECT_EQ(app_.call("recording_save", {{"raw", 5u}}).error(),
            "invalid args `raw` for command `recording_save`: invalid type: integer `5`, expected a string");
}

TEST_F(RecordingsStore, BadInputTouchesNothing) {
  // The last id needs its explicit length: built from the literal alone it would end at the NUL
  // and become the valid id "a".
  for (std::string id : std::vector<std::string>{"../x", "a.b", "a/b", "", std::string(81, 'a'), std::string("a\0b", 3)}) {
    EXPECT_EQ(recording_load(id).error(), "Invalid recording ID") << id;
    EXPECT_EQ(recording_delete(id).error(), "Invalid recording ID") << id;
  }
  // Blank text would be a format error if it were parsed. Getting the size error instead shows
  // that the length is checked first.
  EXPECT_EQ(recording_save(std::string(kMaxRecordingTextBytes + 1, ' ')).error(), kTooLarge);
  EXPECT_EQ(recording_save(with([](Json& d) { d["frames"][0]["tOffsetMs"] = 20u; })).error(), kInvalidFrame);
  // This has to come before the first successful save, which creates the folder.
  EXPECT_FALSE(fs::exists(home_.path() / "config")) << "no folder made for refused input";

  // A refused save prunes nothing: a stray temporary file stays.
  save("kept", 1);
  // The name has the form that a listing removes as a leftover, so its survival shows that the
  // refused save never reached the cleaning step.
  std::string stray = "0b5d6f2e-3c1a-4e8b-9a7d-5f6e7d8c9b0a.tmp";
  write_bytes(folder() / stray, "");
  EXPECT_EQ(recording_save("{").error(), kInvalidFormat);
  EXPECT_TRUE(fs::exists(folder() / stray));
}

TEST_F(RecordingsStore, RetentionByCount) {
  // These take the start times 100 to 119 and fill the limit of 20. The next save makes 21, and
  // r0, with the smallest start time, has to go.
  for (int i = 0; i < 20; ++i) save("r" + std::to_string(i), 100 + i);
  save("newest", 1000);
  EXPECT_FALSE(fs::exists(file("r0")));
  EXPECT_EQ(listed_ids().size(), 20u);
  EXPECT_EQ(listed_ids().front(), "newest");

  // Retention goes by `startedAt`, not by the time of saving. With start time 1 the new recording
  // would itself be the one to drop, so the save fails, its file is removed again and the 20 older
  // ones stay.
  EXPECT_EQ(recording_save(document("ancient", 1).dump()).error(),
            "Recording exceeded retention limits; delete another recording before retrying");
  EXPECT_FALSE(fs::exists(file("ancient")));
  EXPECT_EQ(listed_ids().size(), 20u);
}

TEST_F(RecordingsStore, EqualStartTimesOrderByWholeFileName) {
  // "a-b.cast" sorts before "a.cast" ("-" before "."): it goes first and is
  // listed after "a".
  save("a", 1);
  save("a-b", 1);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "a-b"}));
  // With "a" and "a-b" these make 20, so "last" pushes out exactly one. Both candidates start at
  // 1, and the file name decides. Comparing bare ids would put "a" first and remove the wrong one.
  for (int i = 0; i < 18; ++i) save("n" + std::to_string(i), 100 + i);
  save("last", 1000);
  EXPECT_FALSE(fs::exists(file("a-b")));
  EXPECT_TRUE(fs::exists(file("a")));
}

TEST_F(RecordingsStore, RetentionByTotalSizeCountsInvalidFiles) {
  save("valid", 50);
  std::uint64_t valid_size = fs::file_size(file("valid"));
  // Invalid files: startedAt 0, so the first to go; sizes fill the limit exactly.
  const std::uint64_t chunk = 4 * 1024 * 1024;
  std::uint64_t left = kMaxStoredRecordingBytes - valid_size;
  // Each file takes 4 MiB, or whatever is left for the final one. The count of 9 below is the
  // valid recording plus junk0 to junk7, well under the limit of 20, so only the total size can
  // cause a removal.
  for (int i = 0; left > 0; ++i) {
    std::uint64_t size = std::min(chunk, left);
    invalid_file("junk" + std::to_string(i) + ".cast", size);
    left -= size;
  }
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"valid"});
  // Counts directory entries because the listing does not report invalid files, although they use
  // up the space.
  std::size_t files = static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  EXPECT_EQ(files, 9u) << "invalid files stay while the limits hold";

  invalid_file("zz-one-byte.cast", 1);  // one byte more than the limit
  // This listing does the removal. Dropping junk0 already brings the total under the limit, so
  // junk1 stays, and the valid recording is spared because its start time of 50 is later than 0.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"valid"});
  EXPECT_FALSE(fs::exists(folder() / "junk0.cast")) << "the oldest by name among equal startedAt";
  EXPECT_TRUE(fs::exists(folder() / "junk1.cast"));
}

TEST_F(RecordingsStore, WhatTheListingKeepsAndRemoves) {
  save("real", 10);
  write_bytes(folder() / "notjson.cast", "not json");
  // A valid document whose id differs from its file name. It is not listed, but it is not deleted
  // either.
  write_bytes(folder() / "other-name.cast", document("different").dump());
  invalid_file("huge.cast", kMaxRecordingTextBytes + 1);
  for (auto name : {"notjson.cast", "other-name.cast"}) chmod((folder() / name).c_str(), 0600);
  // Names close to the removable form: no UUID before the suffix, the suffix in capitals, another
  // extension, and an empty id. A rule that matched more loosely would delete files that are not
  // the store's own.
  const std::vector<std::string> kept = {"notes.tmp", "0B5D6F2E-3C1A-4E8B-9A7D-5F6E7D8C9B0A.TMP", "a.txt", ".cast"};
  // A temporary file is recognised by a UUID before a lower-case ".tmp". The UUID may be
  // hyphenated, without hyphens, in braces or in URN form, and its digits may be in either case.
  const std::vector<std::string> removed = {"0b5d6f2e-3c1a-4e8b-9a7d-5f6e7d8c9b0a.tmp",
                                            "0B5D6F2E3C1A4E8B9A7D5F6E7D8C9B0A.tmp",
                                            "{0b5d6f2e-3c1a-4e8b-9a7d-5f6e7d8c9b0a}.tmp",
                                            "urn:uuid:0b5d6f2e-3c1a-4e8b-9a7d-5f6e7d8c9b0a.tmp"};
  for (auto& n : kept) write_bytes(folder() / n, "x");
  for (auto& n : removed) write_bytes(folder() / n, "x");
  fs::create_directory(folder() / "folder.cast");
  fs::create_symlink(file("real"), folder() / "link.cast");

  EXPECT_EQ(listed_ids(), std::vector<std::string>{"real"});
  for (auto& n : removed) EXPECT_FALSE(fs::exists(folder() / n)) << n;
  for (auto& n : kept) EXPECT_TRUE(fs::exists(folder() / n)) << n;
  for (auto n : {"notjson.cast", "other-name.cast", "huge.cast", "folder.cast"})
    EXPECT_TRUE(fs::exists(folder() / n)) << n;
  EXPECT_TRUE(fs::is_symlink(folder() / "link.cast"));
}

// What a listing learnt of a file is used again only while the file is the
// same one: a file replaced, rewritten or made unsafe by hand is read and
// checked again.
TEST_F(RecordingsStore, AFileChangedByHandIsCheckedAgain) {
  save("a", 10);
  save("b", 20);
  // Needed before the changes below: it gives the store something learnt about both files that
  // could wrongly be used again.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));
  write_bytes(folder() / "x", document("other").dump());  // replaced: a new file under the old name
  chmod((folder() / "x").c_str(), 0600);
  fs::rename(folder() / "x", file("a"));
  // The document now stored under "a" says its id is "other", so "a" drops out.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"b"});
  write_bytes(file("a"), document("a", 30).dump());  // rewritten in place, now valid again and newest
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
  // The content of "b" does not change here, only its link count, so a check that looked at the
  // bytes alone would go on listing it.
  fs::create_hard_link(file("b"), folder() / "b-twin");  // a second link: no longer private storage
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"a"});
}

// Two instances of the program saving recordings at the same time: neither
// listing removes a temporary file the other is still writing, so every
// save succeeds and both recordings stay.
TEST_F(RecordingsStore, TwoProcessesSavingAtOnceBothSucceed) {
  save("first", 1);
  auto saver = [&](const std::string& id) {
    // `id` is captured by copy because the parameter is gone once `saver` has returned, while the
    // inner function runs later.
    return [&, id] {
      // Each round replaces the same file with a later start time, 100 to 199, so the folder never
      // holds more than three recordings and retention has no part in the result.
      for (int i = 0; i < 100; ++i)
        if (auto r = recording_save(document(id, 100 + i).dump()); !r) return r.error();
      return std::string("ok");
    };
  };
  // Both children are constructed before either is waited for, so that their saves can overlap. A
  // failed save ends its child's loop and its error text becomes the result.
  pelko_test::ForkedChild a(saver("from-a")), b(saver("from-b"));
  EXPECT_EQ(a.wait(), "ok");
  EXPECT_EQ(b.wait(), "ok");
  auto ids = listed_ids();
  // Both savers finish with the same start time. Sorting keeps the check on which recordings
  // exist, not on how the listing breaks the tie.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "from-a", "from-b"}));
}

// The disk fails the folder flush after the rename: the recording is in
// place and kept by retention, and the failure says so.
TEST_F(RecordingsStore, AFolderFlushFailingAfterTheRenameSaysTheRecordingWasSaved) {
  save("before", 1);
  // The failing flushes are confined to a child process, so the listing at the end runs in a
  // process whose flushes still work.
  auto out = pelko_test::ForkedChild([&] {
               if (!pelko_test::fail_folder_flushes()) return std::string("no filter");
               auto r = recording_save(document("flushed", 5).dump());
               return r ? std::string("ok") : r.error();
             }).wait();
  ASSERT_TRUE(out);
  if (*out == "no filter") GTEST_SKIP() << "the kernel refuses the system-call filter that fails folder flushes";
  EXPECT_EQ(*out, "flushed.cast was saved, but flushing its folder to the disk failed: Input/output error (os error 5)");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"flushed", "before"}));
}

TEST_F(RecordingsStore, LoadRefusals) {
  save("real", 10);
  fs::rename(file("real"), file("renamed"));
  EXPECT_EQ(recording_load("renamed").error(), "Recording ID mismatch");
  invalid_file("huge.cast", kMaxRecordingTextBytes + 1);
  EXPECT_EQ(recording_load("huge").error(), "Unsafe or oversized recording file");
  // The byte E9 begins a longer UTF-8 sequence that never follows. The text is not JSON either, so
  // this message shows that the encoding is checked before parsing.
  write_bytes(file("latin1"), "caf\xE9");
  chmod(file("latin1").c_str(), 0600);
  EXPECT_EQ(recording_load("latin1").error(), "stream did not contain valid UTF-8");
  // Following the link would reach the renamed file and report an ID mismatch. The path error
  // shows that the link itself is refused first.
  fs::create_symlink(file("renamed"), file("link"));
  EXPECT_EQ(recording_load("link").error(), "Unsafe private storage path");

  // Every command that reaches the folder puts the owner-only modes back.
  chmod(folder().c_str(), 0755);
  chmod(file("renamed").c_str(), 0644);
  // The load still fails, yet both modes are corrected afterwards: they are put right before the
  // content is judged, not only on success.
  EXPECT_EQ(recording_load("renamed").error(), "Recording ID mismatch");
  EXPECT_EQ(pelko_test::mode_of(folder()), 0700u);
  EXPECT_EQ(pelko_test::mode_of(file("renamed")), 0600u);
}

TEST(RecordingsStoreWithoutHome, NoConfigDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user the password database does not know";
  // With both variables unset, the password database is the last place a home folder could come
  // from, hence a user it does not know. The id and the document are valid, so the input checks
  // pass and each call gets as far as looking for the folder.
  auto out = pelko_test::run_unprivileged(
      [] {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        // Joins the four outcomes into the single string the child hands back; the bar keeps them
        // apart, and a success would show as "ok".
        auto text = [](const auto& r) { return (r ? std::string("ok") : r.error()) + "|"; };
        return text(recording_list()) + text(recording_delete("a")) + text(recording_load("a")) +
               text(recording_save(document().dump()));
      },
      54321);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "No config directory|No config directory|No config directory|No config directory|");
}

TEST(RecordingsLock, StaysBrokenAfterAFailureInside) {
  PoisonableLock lock;
  // The guard is a temporary that ends with this statement, so the lock is free again and an
  // ordinary release is seen not to break it.
  ASSERT_TRUE(lock.lock().has_value());
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    // Thrown while `guard` is alive, so the lock is released by stack unwinding. That is what
    // marks it as broken; from then on `lock()` returns an error instead of a guard.
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.lock().error(), "poisoned lock: another task failed inside");
}

}  // namespace
