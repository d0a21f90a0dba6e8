// The local documents end to end through the command bridge: real files in a
// temporary configuration folder (XDG_CONFIG_HOME), links made by the test,
// permission cases as an unprivileged user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "config/bundles.h"
#include "config/config_dir.h"
#include "config/documents.h"
#include "config/private_documents.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/json_text.h"

using namespace pelko_lib;
using pelko_test::TempDir;
using pelko_test::TestApp;
namespace fs = std::filesystem;

namespace {

// Gives each test a configuration folder of its own and an app to call commands on. The order of
// the members matters: cfg and xdg are computed from root, and XDG_CONFIG_HOME has to be set
// before app is built. Destruction runs the other way, so app goes first.
class Documents : public ::testing::Test {
 protected:
  TempDir root;
  // Only a path at this point. The folder is made by put, by the test or by the first command that
  // needs it.
  fs::path cfg = root / "xdg" / "pelko";
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  TestApp app;

  Result<Json> call(const std::string& name, Json payload = Json::object()) { return app.call(name, payload); }
  // Turns either outcome into text: a success reads "ok: " plus the answer, such as "ok: null". A
  // call that was wrongly accepted then shows up in the comparison instead of failing on a missing
  // error.
  std::string error(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  // Writes raw bytes past the document store, so tests can plant content that a save would refuse.
  void put(const std::string& file, const std::string& bytes) {
    fs::create_directories(cfg);
    pelko_test::write_bytes(cfg / file, bytes);
  }
  // The bytes on disk, for checks of the stored form; a load would only show the parsed value.
  std::string stored(const std::string& file) { return pelko_test::read_bytes(cfg / file); }
  // Sorted because a directory is listed in no particular order. The folder must exist, or the
  // iterator throws.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(cfg)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each load on an untouched system answers its default and makes the folder, but does not write
// the default to disk.
TEST_F(Documents, MissingDocumentsLoadTheirDefaultsAndCreateOnlyTheFolder) {
  for (auto [command, value] : {std::pair{"load_hosts", "[]"}, std::pair{"load_settings", "{}"},
                                std::pair{"load_snippets", "[]"}, std::pair{"history_load", "[]"},
                                std::pair{"load_projects", "[]"}, std::pair{"load_workspaces", "[]"},
                                std::pair{"load_session_snapshot", "null"}}) {
    // Removes the parent as well, so every command in turn has to create both levels by itself.
    fs::remove_all(root / "xdg");
    auto r = call(command);
    ASSERT_TRUE(r) << command << ": " << r.error();
    EXPECT_EQ(r->dump(), value) << command;
    EXPECT_TRUE(fs::is_directory(cfg)) << command;
    // Owner-only from the moment it is created, since the documents inside are private.
    EXPECT_EQ(pelko_test::mode_of(cfg), 0700u) << command;
    EXPECT_TRUE(files().empty()) << command;
  }
}

// Follows one save from the bytes on disk back to the loaded value, then shows that any JSON value
// is accepted, whatever the document normally holds.
TEST_F(Documents, SavesStoreAnyValueInTheStoredFormOwnerOnly) {
  ASSERT_TRUE(call("save_settings", {{"settings", Json::parse(R"({"b": 1, "a": {"é": [1.5, null]}})")}}));
  // The stored form has sorted keys, two spaces of indentation, no line break at the end, and
  // non-ASCII letters as plain UTF-8 instead of escapes.
  EXPECT_EQ(stored("settings.json"), "{\n  \"a\": {\n    \"\xc3\xa9\": [\n      1.5,\n      null\n    ]\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(pelko_test::mode_of(cfg / "settings.json"), 0600u);
  EXPECT_EQ(call("load_settings")->dump(), R"({"a":{"é":[1.5,null]},"b":1})");

  // Saving null stores a document that holds null. The load then answers null and not the default
  // list, which is only for a missing file.
  ASSERT_TRUE(call("save_hosts", {{"hosts", nullptr}}));
  EXPECT_EQ(stored("hosts.json"), "null");
  EXPECT_EQ(call("load_hosts")->dump(), "null");
  ASSERT_TRUE(call("save_snippets", {{"snippets", Json::object()}}));
  EXPECT_EQ(call("load_snippets")->dump(), "{}");
  EXPECT_EQ(files(), (std::vector<std::string>{"hosts.json", "settings.json", "snippets.json"}));

  // Every write has a temporary file of its own: one that another writer is
  // still writing (or an interrupted one left) is neither used nor removed.
  put("hosts.json.tmp", "half");
  // Shaped like the temporary name of another running writer, with a number in the middle.
  put("hosts.json.12345.tmp", "another writer's half");
  ASSERT_TRUE(call("save_hosts", {{"hosts", Json::array({1})}}));
  EXPECT_EQ(stored("hosts.json"), "[\n  1\n]");
  EXPECT_EQ(stored("hosts.json.tmp"), "half");
  EXPECT_EQ(stored("hosts.json.12345.tmp"), "another writer's half");
  // Three documents and the two planted temporary files; the save above left none of its own.
  EXPECT_EQ(files().size(), 5u);
}

// Two instances of the program saving one document at the same time: every
// write has its own temporary file, so the document is always the whole
// text of one of the writes, never a mix or half of one.
TEST_F(Documents, TwoProcessesSavingOneDocumentNeverMixTheirWrites) {
  constexpr int kSaves = 1000;
  // The two documents have the same length and differ in every letter and in the number, so a mix
  // could not be told by size but does show in the full text.
  auto document = [](char who) { return Json::array({std::string(3000, who), who == 'a' ? 1 : 2}); };
  // Written before the writers start, so the reading loop below finds a document from its first
  // turn.
  ASSERT_TRUE(config::write_json_document("hosts.json", document('a')));
  // The list is evaluated from left to right: first the text of a is read, then the comma
  // expression writes b and reads that. The set ends up with the only two texts the file may ever
  // hold.
  const std::set<std::string> whole = {stored("hosts.json"),
                                       (config::write_json_document("hosts.json", document('b')), stored("hosts.json"))};
  // Builds the work of one child: it saves until done and returns the first error, or "ok". who is
  // captured by value because the outer call has ended by the time the work runs.
  auto writer = [&](char who) {
    return [&, who] {
      for (int i = 0; i < kSaves; ++i)
        if (auto w = config::write_json_document("hosts.json", document(who)); !w) return w.error();
      return std::string("ok");
    };
  };
  // Separate processes, so a lock or counter kept in memory cannot be what keeps the writes apart.
  pelko_test::ForkedChild a(writer('a')), b(writer('b'));
  // Read meanwhile, as a load in either instance would.
  int reads = 0, mixed = 0;
  while (!a.ended() || !b.ended()) {
    // An empty or half-written text is not in the set either, so it counts as mixed.
    if (!whole.contains(stored("hosts.json"))) ++mixed;
    ++reads;
  }
  EXPECT_EQ(a.wait(), "ok");
  EXPECT_EQ(b.wait(), "ok");
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  // The last write may land after the loop's last read, so the final state is checked on its own.
  EXPECT_TRUE(whole.contains(stored("hosts.json")));
  EXPECT_EQ(files(), std::vector<std::string>{"hosts.json"}) << "no temporary file left";
}

// A default stands for a missing file only. A file that is there but unreadable or malformed must
// fail, since showing it as empty would invite a save over the user's data.
TEST_F(Documents, OnlyAMissingFileYieldsTheDefault) {
  struct Case {
    const char* command;
    const char* file;
    std::string bytes;  // empty name below: make a folder instead
    const char* error;
  };
  // Positions follow the bytes read. "[{\"a\": 1}" is nine characters long and ends at column 9.
  // In the projects case the bad byte is column 6, and the error names the column after it. The
  // same bad byte gives load_hosts a text without a position, because that reader checks the
  // encoding before parsing.
  const Case cases[] = {
      {"load_hosts", "hosts.json", "[\"caf\xe9\"]", "stream did not contain valid UTF-8"},
      {"load_snippets", "snippets.json", "", "Is a directory (os error 21)"},
      {"load_settings", "settings.json", "", "EOF while parsing a value at line 1 column 0"},
      {"history_load", "history.json", "[\"a\",\n  ", "EOF while parsing a value at line 2 column 2"},
      {"history_load", "history.json", "[\"a\"\n  ", "EOF while parsing a list at line 2 column 2"},
      {"load_projects", "projects.json", "[\"caf\xe9\"]", "invalid unicode code point at line 1 column 7"},
      {"load_workspaces", "workspaces.json", "[{\"a\": 1}", "EOF while parsing a list at line 1 column 9"},
      {"load_workspaces", "workspaces.json", "{}", "invalid workspace file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(cfg);
    // Chosen by the expected error and not by empty bytes, because the settings case also has no
    // bytes and there means an empty file.
    if (c.error == std::string("Is a directory (os error 21)")) fs::create_directories(cfg / c.file);
    else put(c.file, c.bytes);
    EXPECT_EQ(error(c.command), c.error) << c.command;
    if (!c.bytes.empty()) {
      // A failed load must not repair, replace or move the file.
      EXPECT_EQ(stored(c.file), c.bytes) << "left as it was";
    }
  }
  // A FIFO in a document's place that nobody writes to is read as empty at
  // once: it never holds the documents' one thread.
  fs::remove_all(cfg);
  fs::create_directories(cfg);
  // Opening a FIFO for reading normally waits for a writer, so a load that did that would hang
  // here.
  ASSERT_EQ(mkfifo((cfg / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(error("load_settings"), "EOF while parsing a value at line 1 column 0");
  fs::remove(cfg / "settings.json");
  // A document holding an unexpected shape is returned as it is.
  put("hosts.json", "{\"x\": 1}");
  // The bridge does not check the shape of hosts, whereas load_workspaces above refuses an object.
  EXPECT_EQ(call("load_hosts")->dump(), R"({"x":1})");
  put("projects.json", "null");
  EXPECT_EQ(call("load_projects")->dump(), "null");
}

// An append trims the command, removes an equal entry, puts the new one first and cuts the list at
// 1000.
TEST_F(Documents, HistoryKeepsUniqueTrimmedEntriesNewestFirst) {
  auto append = [&](const std::string& command) { return call("history_append", {{"command", command}}); };
  ASSERT_TRUE(append(""));
  // U+3000 and U+00A0 are spaces outside ASCII, and trimming has to know them for this command to
  // count as blank.
  ASSERT_TRUE(append(" \t\u3000\u00a0"));
  EXPECT_FALSE(fs::exists(cfg / "history.json")) << "blank commands are never stored";

  ASSERT_TRUE(append("  ls -la \n"));
  ASSERT_TRUE(append("pwd"));
  // Trimmed of its wide spaces this equals the first entry, so that one moves to the front instead
  // of being stored twice.
  ASSERT_TRUE(append("\u2003ls -la\u3000"));
  ASSERT_TRUE(append("LS -LA"));
  // The list grows as [ls -la], [pwd, ls -la], [ls -la, pwd] and then gains LS -LA in front:
  // entries are compared with their case.
  EXPECT_EQ(call("history_load")->dump(), R"(["LS -LA","ls -la","pwd"])");

  // Entries that are not text are dropped at the next append; the others keep their order.
  put("history.json", R"(["a", 5, "b", null])");
  ASSERT_TRUE(append("c"));
  EXPECT_EQ(call("history_load")->dump(), R"(["c","a","b"])");
  // A history that is valid JSON but not a list counts as empty and is replaced.
  put("history.json", R"({"a": "b"})");
  ASSERT_TRUE(append("x"));
  EXPECT_EQ(call("history_load")->dump(), R"(["x"])");

  Json full = Json::array();
  for (int i = 0; i < 1000; ++i) full.push_back("cmd " + std::to_string(i));
  put("history.json", full.dump());
  ASSERT_TRUE(append("new"));
  auto h = call("history_load");
  ASSERT_EQ(h->size(), 1000u);
  EXPECT_EQ((*h)[0], "new");
  // The new entry made 1001, so the last one, "cmd 999", was dropped.
  EXPECT_EQ((*h)[999], "cmd 998");
  // Already in the list, so it is taken out before it is put in front and nothing falls off the
  // end.
  ASSERT_TRUE(append("cmd 500"));
  EXPECT_EQ(call("history_load")->size(), 1000u) << "moving an entry keeps the count";

  // Unlike a wrong shape, broken JSON stops the append: starting afresh would destroy what the
  // user could still recover. Column 6 is the quote that opens "b".
  put("history.json", "[\"a\" \"b\"]");
  EXPECT_EQ(error("history_append", {{"command", "z"}}), "expected `,` or `]` at line 1 column 6");
  EXPECT_EQ(stored("history.json"), "[\"a\" \"b\"]");
}

// Projects and workspaces go through the private store. It shares the stored form with the other
// documents and also checks mode and links when loading.
TEST_F(Documents, PrivateDocumentsAreOwnerOnlyAndLeaveNoTemporaryFile) {
  ASSERT_TRUE(call("save_projects", {{"projects", Json::parse(R"([{"name": "p", "id": 1}])")}}));
  ASSERT_TRUE(call("save_workspaces", {{"workspaces", Json::parse(R"([{"tabs": []}])")}}));
  EXPECT_EQ(files(), (std::vector<std::string>{"projects.json", "workspaces.json"}));
  EXPECT_EQ(pelko_test::mode_of(cfg / "projects.json"), 0600u);
  EXPECT_EQ(pelko_test::mode_of(cfg / "workspaces.json"), 0600u);
  // name was given first, but the keys are stored sorted.
  EXPECT_EQ(stored("projects.json"), "[\n  {\n    \"id\": 1,\n    \"name\": \"p\"\n  }\n]");
  EXPECT_EQ(call("load_projects")->dump(), R"([{"id":1,"name":"p"}])");
  EXPECT_EQ(call("load_workspaces")->dump(), R"([{"tabs":[]}])");

  // Loading puts the owner-only mode back on a widened workspaces file.
  fs::permissions(cfg / "workspaces.json", fs::perms(0644));
  // The mode is put right by the load itself; no save is needed.
  ASSERT_TRUE(call("load_workspaces"));
  EXPECT_EQ(pelko_test::mode_of(cfg / "workspaces.json"), 0600u);

  // Saving null is a projects document like any other; for workspaces it is refused.
  ASSERT_TRUE(call("save_projects", {{"projects", nullptr}}));
  EXPECT_EQ(stored("projects.json"), "null");
}

// The disk fails the flush of the folder after the rename: the document was
// replaced, and the failure says that rather than that the save failed.
TEST_F(Documents, AFolderFlushFailingAfterTheRenameSaysTheDocumentWasSaved) {
  // Makes the folder and a first document, so the failing save below replaces something that
  // exists.
  ASSERT_TRUE(call("save_workspaces", {{"workspaces", Json::array()}}));
  // The filter is installed in a forked child, so the test's own process can still flush folders
  // afterwards. Only text comes back, hence "ok", the error, or the marker for a missing filter.
  auto out = pelko_test::ForkedChild([&] {
               if (!pelko_test::fail_folder_flushes()) return std::string("no filter");
               auto w = config::save_workspaces(Json::parse(R"([{"tabs": [1]}])"));
               return w ? std::string("ok") : w.error();
             }).wait();
  ASSERT_TRUE(out);
  if (*out == "no filter") GTEST_SKIP() << "the kernel refuses the system-call filter that fails folder flushes";
  EXPECT_EQ(*out,
            "workspaces.json was saved, but flushing its folder to the disk failed: Input/output error (os error 5)");
  // The new list is in place although the save reported a failure. A caller that took the error
  // for "nothing changed" would be wrong.
  EXPECT_EQ(call("load_workspaces")->dump(), R"([{"tabs":[1]}])");
  EXPECT_EQ(files(), std::vector<std::string>{"workspaces.json"});
}

// Puts a symbolic link, a second hard link and a folder in turn where each private document
// belongs. All three must be refused with one text.
TEST_F(Documents, LinkedPrivateDocumentsAreRefusedAlike) {
  fs::create_directories(cfg);
  // Readable by others on purpose: if a load followed the link and narrowed its target, the mode
  // would no longer be 0644.
  pelko_test::write_bytes(root / "elsewhere.json", "[1]");
  fs::permissions(root / "elsewhere.json", fs::perms(0644));
  for (const char* file : {"workspaces.json", "projects.json"}) {
    // Compared as std::string, because comparing two character pointers would compare addresses.
    const std::string load = file == std::string("projects.json") ? "load_projects" : "load_workspaces";
    fs::remove_all(cfg / file);
    fs::create_symlink(root / "elsewhere.json", cfg / file);
    EXPECT_EQ(error(load), "Unsafe private storage path") << file;
    EXPECT_EQ(pelko_test::mode_of(root / "elsewhere.json"), 0644u) << "a link's target is never touched";

    fs::remove(cfg / file);
    put(file, "[2]");
    // The document is now a regular file with two names, so its contents can be reached from
    // outside the private folder. Only the link count reveals that.
    fs::create_hard_link(cfg / file, root / (std::string("second-name-") + file));
    EXPECT_EQ(error(load), "Unsafe private storage path") << file;

    // Removes just this name; the one in root stays and no longer matters.
    fs::remove(cfg / file);
    fs::create_directory(cfg / file);
    EXPECT_EQ(error(load), "Unsafe private storage path") << file;
  }
  // Loading puts the owner-only mode back on a widened projects file too.
  fs::remove_all(cfg / "projects.json");
  put("projects.json", "[3]");
  fs::permissions(cfg / "projects.json", fs::perms(0644));
  EXPECT_EQ(call("load_projects")->dump(), "[3]");
  EXPECT_EQ(pelko_test::mode_of(cfg / "projects.json"), 0600u);
}

// The terminal layout is the page's text, kept verbatim and owner-only;
// null removes it; what is too large or not text is refused and the stored
// one kept; a link in its place is never followed.
TEST_F(Documents, TheSessionSnapshotIsThePagesTextKeptPrivately) {
  // Gives "ok: null" for a save that worked, or the error text.
  auto save = [&](const Json& snapshot) { return error("save_session_snapshot", {{"snapshot", snapshot}}); };
  // The keys are deliberately not in sorted order. Had the text been parsed and written again, as
  // for the other documents, activeTabIndex would come first.
  const std::string text = R"({"version":1,"tabs":[],"panes":[],"activeTabIndex":-1,"title":"dossier é"})";
  ASSERT_EQ(save(text), "ok: null");
  EXPECT_EQ(stored("session.json"), text);
  EXPECT_EQ(pelko_test::mode_of(cfg / "session.json"), 0600u);
  // The answer is one JSON string holding the text, not the object it describes.
  EXPECT_EQ(call("load_session_snapshot").value(), Json(text));

  // Exactly at the limit, and not JSON at all: the size and encoding are checked, the content is
  // not.
  const std::string fits(config::kMaxSessionSnapshotBytes, 'x');
  EXPECT_EQ(save(fits), "ok: null");
  EXPECT_EQ(call("load_session_snapshot").value(), Json(fits));
  EXPECT_EQ(save(fits + "x"), config::kSessionSnapshotTooLargeText);
  // The refused save was one byte too long and left the previous snapshot complete.
  EXPECT_EQ(stored("session.json"), fits);

  ASSERT_EQ(save(nullptr), "ok: null");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(save(nullptr), "ok: null") << "removing what is not there";
  // After the removal a load answers null again, as if nothing had ever been saved.
  EXPECT_EQ(call("load_session_snapshot").value(), Json());

  // The load has checks of its own, because a file can get here by other means than a save.
  struct Case {
    std::string bytes;
    std::string error;
  } unreadable[] = {
      {fits + "x", config::kSessionSnapshotTooLargeText},
      {"{\"t\":\"\xff\"}", config::kNotUtf8Text},
  };
  for (const Case& c : unreadable) {
    put("session.json", c.bytes);
    EXPECT_EQ(error("load_session_snapshot"), c.error);
  }
  fs::remove(cfg / "session.json");
  pelko_test::write_bytes(root / "elsewhere.json", "{}");
  fs::create_symlink(root / "elsewhere.json", cfg / "session.json");
  EXPECT_EQ(error("load_session_snapshot"), "Unsafe private storage path");
  // A load refuses the link, but a save succeeds, because it puts a new file under the name
  // instead of writing through it.
  ASSERT_EQ(save(text), "ok: null");
  EXPECT_EQ(pelko_test::read_bytes(root / "elsewhere.json"), "{}") << "the link is replaced, its target untouched";
  EXPECT_FALSE(fs::is_symlink(cfg / "session.json"));
}

// Arrays nested `depth` deep (the outermost counts), built without recursion.
Json nested(std::size_t depth) {
  // Starts with the innermost array and wraps it depth - 1 times, so nested(3) is [[[]]]. The
  // value is moved at each step.
  Json value = Json::array();
  for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

// The limit is 127 levels for saving and loading alike. If saving allowed more than loading, a
// user could store a document that never opens again.
TEST_F(Documents, EveryDocumentRoundTripsAtTheDepthLimitAndRefusesDeeper) {
  struct Doc {
    const char* save;
    const char* load;
    const char* key;
    const char* file;
  } docs[] = {{"save_settings", "load_settings", "settings", "settings.json"},
              {"save_hosts", "load_hosts", "hosts", "hosts.json"},
              {"save_snippets", "load_snippets", "snippets", "snippets.json"},
              {"save_projects", "load_projects", "projects", "projects.json"},
              {"save_workspaces", "load_workspaces", "workspaces", "workspaces.json"}};
  for (const Doc& d : docs) {
    ASSERT_TRUE(call(d.save, {{d.key, nested(127)}})) << d.save;
    EXPECT_EQ(call(d.load).value(), nested(127)) << d.load;
    // The text at the limit, which must survive both refused saves below.
    const std::string kept = stored(d.file);
    for (std::size_t depth : {128, 129}) {
      // Refused while the argument is decoded, before the document store is involved.
      EXPECT_EQ(error(d.save, {{d.key, nested(depth)}}),
                std::string("invalid args `") + d.key + "` for command `" + d.save + "`: recursion limit exceeded")
          << d.save << " " << depth;
      EXPECT_EQ(stored(d.file), kept) << "the document stays as it was";
    }
  }
  // The store itself never writes what its reader would refuse.
  EXPECT_EQ(config::write_json_document("settings.json", nested(128)).error(), kTooDeepToStoreText);
  // Called directly, past the bridge's own check, to show that the store enforces the limit by
  // itself.
  EXPECT_EQ(config::save_projects(nested(129)).error(), kTooDeepToStoreText);
  // The surrounding list makes this 128 levels.
  EXPECT_EQ(config::save_workspaces(Json::array({nested(127)})).error(), kTooDeepToStoreText);
  EXPECT_EQ(call("load_settings").value(), nested(127));
  // The refusal must come before a temporary file is made, or must clean it up.
  for (auto& e : fs::directory_iterator(cfg)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A bundle is one level deeper than its documents: exporting one that
  // could not be imported again is refused, importing a deep one too.
  EXPECT_EQ(error("export_bundle_to", {{"path", (root / "b.json").string()}}), kTooDeepToStoreText);
  // The settings are still 127 levels deep, and the bundle around them makes 128. The depth is
  // checked before the target is created.
  EXPECT_FALSE(fs::exists(root / "b.json"));
  // 149 levels in the settings and one for the bundle itself.
  Json bundle = {{"version", 1}, {"settings", nested(149)}};
  EXPECT_EQ(error("import_bundle", {{"bundle", bundle}, {"merge", false}}),
            "invalid args `bundle` for command `import_bundle`: recursion limit exceeded");
  // The refused import wrote none of its documents.
  EXPECT_EQ(call("load_settings").value(), nested(127));
}

// Saving accepts at most 100 workspaces and a limited file size, both tested right at the edge.
// Loading does not apply the count.
TEST_F(Documents, WorkspaceListsAreBoundedInCountAndSize) {
  auto save = [&](const Json& list) { return error("save_workspaces", {{"workspaces", list}}); };
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"id", i}});
  Json over = hundred;
  over.push_back({{"id", 100}});
  // Stored form of ["xxx…"] is the string's length plus 8 bytes.
  const std::size_t fits = config::kMaxWorkspaceFileBytes - 8;

  ASSERT_EQ(save(hundred), "ok: null");
  const std::string before = stored("workspaces.json");
  struct Case {
    Json list;
    const char* error;
  };
  // Json("[]") is a string that looks like a list and is refused like any other non-list. The last
  // case is one byte over the size limit.
  const Case refused[] = {
      {Json::object(), "invalid workspace list"},
      {Json("[]"), "invalid workspace list"},
      {nullptr, "invalid workspace list"},
      {over, "workspace limit reached (100)"},
      {Json::array({std::string(fits + 1, 'x')}), "workspace file too large"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(save(c.list), c.error);
    // Each refusal has to leave the hundred workspaces saved before.
    EXPECT_EQ(stored("workspaces.json"), before) << c.error;
  }
  EXPECT_EQ(save(Json::array({std::string(fits, 'x')})), "ok: null");
  // Shows that the limit applies to the stored form, indentation included, and that the limit
  // itself still fits.
  EXPECT_EQ(fs::file_size(cfg / "workspaces.json"), config::kMaxWorkspaceFileBytes);
  EXPECT_EQ(files(), std::vector<std::string>{"workspaces.json"});

  // A document written by hand beyond the limits still loads in full.
  Json many = Json::array();
  // About 3 MB in 150 entries. A load that refused this would lock the user out of their own file.
  for (int i = 0; i < 150; ++i) many.push_back(std::string(20000, 'a' + i % 26));
  put("workspaces.json", many.dump());
  auto loaded = call("load_workspaces");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 150u);
}

// export_bundle answers the bundle to the page, while export_bundle_to writes the same content to
// a path. Both read the documents fresh and fail if one of them is broken.
TEST_F(Documents, ExportCarriesTheThreeDocumentsWithDefaults) {
  auto bundle = call("export_bundle");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->dump(), R"({"hosts":[],"settings":{},"snippets":[],"version":1})");
  const fs::path out = root / "pelko-config.json";
  ASSERT_EQ(error("export_bundle_to", {{"path", out.string()}}), "ok: null");
  EXPECT_EQ(pelko_test::read_bytes(out),
            "{\n  \"hosts\": [],\n  \"settings\": {},\n  \"snippets\": [],\n  \"version\": 1\n}");

  put("hosts.json", R"([{"id": "a"}])");
  // One unreadable document fails the whole export, even though hosts is fine; a bundle with a
  // silent gap would lose data when imported.
  put("settings.json", "{");
  EXPECT_EQ(error("export_bundle"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(error("export_bundle_to", {{"path", (root / "other.json").string()}}),
            "EOF while parsing an object at line 1 column 1");
  // The documents are read before the target is touched, so a failed export leaves no file.
  EXPECT_FALSE(fs::exists(root / "other.json"));
  // The length is given because the literal would otherwise end at its zero byte. System calls
  // would cut the path there and write to "a" instead.
  EXPECT_EQ(error("export_bundle_to", {{"path", (root / "a").string() + std::string("\0b", 2)}}),
            "strings passed to WinAPI cannot contain NULs");

  put("settings.json", R"({"theme": "dark"})");
  // The same target as before: the earlier bundle is replaced entirely.
  ASSERT_EQ(error("export_bundle_to", {{"path", out.string()}}), "ok: null");
  EXPECT_EQ(Json::parse(pelko_test::read_bytes(out)).dump(),
            R"({"hosts":[{"id":"a"}],"settings":{"theme":"dark"},"snippets":[],"version":1})");
  // The two entries are the xdg folder and the exported bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2) << "no temporary left";
}

// The version must be the integer 1. 1.0 and "1" are refused as well, as are a missing version and
// a bundle that is a list.
TEST_F(Documents, ImportRefusesEveryVersionButTheInteger1) {
  put("hosts.json", "[1]");
  for (const char* bundle : {R"({"version": 2, "hosts": []})", R"({"version": 1.0, "hosts": []})",
                             R"({"version": "1", "hosts": []})", R"({"hosts": []})", R"([{"version": 1}])",
                             R"({"version": -1})", R"({"version": null})"}) {
    for (bool merge : {false, true}) {
      EXPECT_EQ(error("import_bundle", {{"bundle", Json::parse(bundle)}, {"merge", merge}}),
                "unsupported bundle version")
          << bundle;
    }
  }
  // The version is checked before any write: hosts is unchanged and no other document was created.
  EXPECT_EQ(files(), std::vector<std::string>{"hosts.json"});
  EXPECT_EQ(stored("hosts.json"), "[1]");
}

// Lists and settings follow different rules. A missing list counts as empty, so it changes nothing
// in a merge but clears the document in a replace. Settings are never merged: they are replaced if
// the key is present and otherwise kept.
TEST_F(Documents, ImportReplacesOrMergesListsAndReplacesSettingsWhenPresent) {
  auto import = [&](const char* bundle, bool merge) {
    return error("import_bundle", {{"bundle", Json::parse(bundle)}, {"merge", merge}});
  };
  put("hosts.json", R"({"not": "a list"})");
  put("snippets.json", R"([{"id": 1}])");
  put("settings.json", R"({"keep": true})");
  // The stored hosts are not a list, so the merge treats them as empty and writes []. Snippets
  // come through unchanged.
  ASSERT_EQ(import(R"({"version": 1})", true), "ok: null");
  EXPECT_EQ(call("load_hosts")->dump(), "[]");
  EXPECT_EQ(call("load_snippets")->dump(), R"([{"id":1}])");
  EXPECT_EQ(call("load_settings")->dump(), R"({"keep":true})");

  // Without merge the missing snippets clear the stored ones, while the missing settings leave
  // theirs alone.
  ASSERT_EQ(import(R"({"version": 1})", false), "ok: null");
  EXPECT_EQ(call("load_snippets")->dump(), "[]");
  EXPECT_EQ(call("load_settings")->dump(), R"({"keep":true})");

  // A replace stores hosts as given, even when it is an object. Settings is present with null, so
  // null is written, and the unknown key is ignored.
  ASSERT_EQ(import(R"({"version": 1, "hosts": {"h": 1}, "settings": null, "extra": 5})", false), "ok: null");
  EXPECT_EQ(call("load_hosts")->dump(), R"({"h":1})");
  EXPECT_EQ(stored("settings.json"), "null");

  // Documents are written hosts, snippets, settings; the first failure stops.
  put("settings.json", R"({"keep": true})");
  fs::remove(cfg / "snippets.json");
  // A folder with something in it cannot be replaced by a renamed file, so writing snippets is
  // bound to fail.
  fs::create_directories(cfg / "snippets.json" / "inside");
  EXPECT_EQ(import(R"({"version": 1, "hosts": [7], "snippets": [8], "settings": {}})", false),
            "Is a directory (os error 21)");
  // Hosts had already been written and is not rolled back; settings comes after the failure and
  // keeps its old text.
  EXPECT_EQ(call("load_hosts")->dump(), "[7]");
  EXPECT_EQ(stored("settings.json"), R"({"keep": true})");
  EXPECT_FALSE(fs::exists(cfg / "snippets.json.tmp"));
}

// One call of merge_by_id as JSON text: the stored list, the imported list and the expected
// result.
struct MergeCase {
  const char* local;
  const char* incoming;
  const char* merged;
};

class MergeById : public ::testing::TestWithParam<MergeCase> {};

// Calls the merge directly, without files, and compares the dumped text, so the order of the items
// counts too.
TEST_P(MergeById, ReplacesInPlaceOrAppends) {
  const MergeCase& c = GetParam();
  EXPECT_EQ(config::merge_by_id(Json::parse(c.local), Json::parse(c.incoming)).dump(), c.merged);
}

// A match needs an equal id of the same type: 1, "1" and 1.0 are three different ids, but null,
// fractions and whole arrays do match. The incoming item replaces the old one entirely, so x is
// gone once y arrives. Of two stored items with one id only the first is replaced. Two incoming
// items with a new id end as one, the later. Items without an id are appended. A side that is not
// a list counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Bundles, MergeById,
    ::testing::Values(
        MergeCase{R"([{"id":"a"},{"id":"b","x":1},{"id":"c"}])", R"([{"id":"b","y":2},{"id":"d"}])",
                  R"([{"id":"a"},{"id":"b","y":2},{"id":"c"},{"id":"d"}])"},
        MergeCase{R"([{"id":"a"}])", R"([{"name":"no id"},{"name":"no id"},5,"s"])",
                  R"([{"id":"a"},{"name":"no id"},{"name":"no id"},5,"s"])"},
        MergeCase{R"([{"id":1}])", R"([{"id":"1"}])", R"([{"id":1},{"id":"1"}])"},
        MergeCase{R"([{"id":1}])", R"([{"id":1.0}])", R"([{"id":1},{"id":1.0}])"},
        MergeCase{R"([{"id":1.5,"v":0}])", R"([{"id":1.5,"v":1}])", R"([{"id":1.5,"v":1}])"},
        MergeCase{R"([{"id":[1,{"k":null}]}])", R"([{"id":[1,{"k":null}],"v":2}])", R"([{"id":[1,{"k":null}],"v":2}])"},
        MergeCase{R"([{"id":null,"v":0}])", R"([{"id":null,"v":1}])", R"([{"id":null,"v":1}])"},
        MergeCase{R"([{"id":"x","v":0},{"id":"x","v":1}])", R"([{"id":"x","v":2}])",
                  R"([{"id":"x","v":2},{"id":"x","v":1}])"},
        MergeCase{R"([{"id":"a"}])", R"([{"id":"n","v":1},{"id":"n","v":2}])", R"([{"id":"a"},{"id":"n","v":2}])"},
        MergeCase{R"({"id":"a"})", R"([{"id":"a"}])", R"([{"id":"a"}])"},
        MergeCase{R"([{"id":"a"}])", R"({"id":"b"})", R"([{"id":"a"}])"},
        MergeCase{R"(null)", R"(null)", R"([])"}));

// An item without an id has nothing to be matched by, so importing the same bundle again adds it
// again.
TEST_F(Documents, MergingTwiceDuplicatesItemsWithoutId) {
  put("hosts.json", R"([{"id": "a", "name": "old"}])");
  const Json bundle = Json::parse(R"({"version": 1, "hosts": [{"id": "a", "name": "new"}, {"name": "anon"}]})");
  // Both rounds replace "a" in place; each appends "anon" once, which gives two of them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call("import_bundle", {{"bundle", bundle}, {"merge", true}}));
  EXPECT_EQ(call("load_hosts")->dump(), R"([{"id":"a","name":"new"},{"name":"anon"},{"name":"anon"}])");
}

// A bundle file is read completely and checked before any document is written, so each failure
// here leaves the earlier import in force.
TEST_F(Documents, ImportFromAFileReadsItWholeAndStrictly) {
  auto import = [&](const fs::path& path) {
    return error("import_bundle_from", {{"path", path.string()}, {"merge", false}});
  };
  pelko_test::write_bytes(root / "b.json", R"({"version": 1, "hosts": [{"id": "h"}], "snippets": ["s"]})");
  ASSERT_EQ(import(root / "b.json"), "ok: null");
  EXPECT_EQ(call("load_hosts")->dump(), R"([{"id":"h"}])");
  EXPECT_EQ(call("load_snippets")->dump(), R"(["s"])");

  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8. It is refused, not converted.
  pelko_test::write_bytes(root / "latin1.json", "{\"version\": 1, \"hosts\": [\"caf\xe9\"]}");
  pelko_test::write_bytes(root / "broken.json", "{\"version\": 1,\n \"hosts\": [}");
  pelko_test::write_bytes(root / "v2.json", R"({"version": 2})");
  EXPECT_EQ(import(root / "missing.json"), "No such file or directory (os error 2)");
  EXPECT_EQ(import(root.path()), "Is a directory (os error 21)");
  EXPECT_EQ(import(root / "latin1.json"), "stream did not contain valid UTF-8");
  EXPECT_EQ(import(root / "broken.json"), "expected value at line 2 column 12");
  EXPECT_EQ(import(root / "v2.json"), "unsupported bundle version");
  // Cut at the zero byte, this path would name the valid b.json and the import would succeed. The
  // length argument keeps the byte in the string.
  EXPECT_EQ(import((root / "b.json").string() + std::string("\0", 1)), "strings passed to WinAPI cannot contain NULs");

  // What could block or never end is refused unread; so is a bundle larger
  // than any bundle of documents could reasonably be.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  {
    // The inner block closes the stream, so the file has its full size before it is imported.
    std::ofstream out(root / "huge.json", std::ios::binary);
    // Seeks to the last byte of 2 GiB and writes only that one, so the test needs next to no disk
    // space.
    out.seekp((2ll << 30) - 1);
    out.put(' ');  // 2 GiB, sparse
  }
  EXPECT_EQ(import(root / "fifo"), (root / "fifo").string() + " is not a regular file");
  // Reading this device never reaches an end, so a check made after reading would come too late.
  EXPECT_EQ(import("/dev/zero"), "/dev/zero is not a regular file");
  EXPECT_EQ(import(root / "huge.json"), (root / "huge.json").string() + " is larger than 16 MiB");
  EXPECT_EQ(call("load_hosts")->dump(), R"([{"id":"h"}])") << "no failed import changed anything";
}

TEST_F(Documents, ExportCreatesANewFileOwnerOnlyAndWritesThroughALinkTheUserChose) {
  // Under this mask a file created in the ordinary way would get 0644, so finding 0600 shows that
  // the export asks for the narrower mode itself.
  const mode_t old_umask = umask(022);
  ASSERT_EQ(error("export_bundle_to", {{"path", (root / "new.json").string()}}), "ok: null");
  EXPECT_EQ(pelko_test::mode_of(root / "new.json"), 0600u);

  // An existing file keeps the mode its owner gave it.
  pelko_test::write_bytes(root / "shared.json", "old");
  // Neither the 0600 of a new export nor the usual default, so a change in either direction is
  // seen.
  fs::permissions(root / "shared.json", fs::perms(0640));
  ASSERT_EQ(error("export_bundle_to", {{"path", (root / "shared.json").string()}}), "ok: null");
  EXPECT_EQ(pelko_test::mode_of(root / "shared.json"), 0640u);
  EXPECT_TRUE(Json::parse(pelko_test::read_bytes(root / "shared.json")).contains("version"));

  // A link the user chose is written through, as any save dialog does, to a
  // file that exists or one it makes (owner-only).
  fs::create_symlink(root / "shared.json", root / "to-shared");
  // made.json does not exist yet, so this link points nowhere until the export creates its target.
  fs::create_symlink(root / "made.json", root / "to-made");
  for (const char* link : {"to-shared", "to-made"})
    ASSERT_EQ(error("export_bundle_to", {{"path", (root / link).string()}}), "ok: null") << link;
  // Replacing the links with regular files would also have passed the calls above, so they are
  // checked to be links still.
  EXPECT_TRUE(fs::is_symlink(root / "to-shared") && fs::is_symlink(root / "to-made"));
  EXPECT_EQ(pelko_test::mode_of(root / "made.json"), 0600u);
  // The documents have not changed since the first export, so both bundles are the same byte for
  // byte.
  EXPECT_EQ(pelko_test::read_bytes(root / "made.json"), pelko_test::read_bytes(root / "new.json"));
  // The mask applies to the whole process and would otherwise carry over into later tests.
  umask(old_umask);
}

// Permission cases: run as an unprivileged user, since root reads anything.
TEST_F(Documents, AnOpenFolderOfOursIsNarrowedAndOneOfAnotherOwnerLeftAlone) {
  // Made by the test with wide permissions, as a folder from elsewhere might be.
  fs::create_directories(cfg);
  fs::permissions(cfg, fs::perms(0755));
  // Even a load narrows the folder; it does not take a save.
  ASSERT_TRUE(call("load_settings"));
  EXPECT_EQ(pelko_test::mode_of(cfg), 0700u);

  // Through a link the folder it names is narrowed.
  fs::remove_all(cfg);
  fs::create_directories(root / "dotfiles" / "pelko");
  fs::permissions(root / "dotfiles" / "pelko", fs::perms(0750));
  // The configuration folder may itself be a link, for instance into a folder of dotfiles. This
  // differs from the private documents, where a link is refused.
  fs::create_directory_symlink(root / "dotfiles" / "pelko", cfg);
  ASSERT_TRUE(call("save_settings", {{"settings", Json::object()}}));
  EXPECT_EQ(pelko_test::mode_of(root / "dotfiles" / "pelko"), 0700u);
  EXPECT_TRUE(fs::exists(root / "dotfiles" / "pelko" / "settings.json"));

  // Giving a folder to another user takes root, so other users stop here.
  if (geteuid() != 0) return;
  fs::remove(cfg);
  fs::create_directories(cfg);
  fs::permissions(cfg, fs::perms(0755));
  ASSERT_EQ(chown(cfg.c_str(), pelko_test::unprivileged_uid(), pelko_test::unprivileged_gid()), 0);
  // Root can still read the folder, so the load succeeds; only the change of mode is left out
  // because of the owner.
  ASSERT_TRUE(call("load_settings"));
  EXPECT_EQ(pelko_test::mode_of(cfg), 0755u) << "not ours to change";
}

// Removal needs a known document name, ".tmp" at the end, a regular file and enough age. What does
// not clearly fit is left in place.
TEST_F(Documents, StaleTemporaryFilesOfOursAreRemovedAtStart) {
  // Five seconds past the limit, so rounding of file times cannot make a planted file look fresh.
  const auto old = fs::file_time_type::clock::now() - config::kStaleTemporaryAge - std::chrono::seconds(5);
  // Between the document name and ".tmp" there may be nothing or one part, such as a number or a
  // UUID. An empty part, a space in it, an unknown document, a letter in front or anything after
  // ".tmp" keeps the file.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"projects.json.12345678901234567890.tmp", true},  // a private save's full copy
      {"workspaces.json.7.tmp", true},
      {"session.json.8.tmp", true},
      {"settings.json.tmp", true},
      {"history.json.0f3a9c2e-77aa-4a4b-9d1e-05c8e1f0a2b4.tmp", true},
      {"hosts.json.tmp", true},
      {"projects.json", false},
      {"projects.json.tmp.bak", false},
      {"notes.json.1.tmp", false},
      {"projects.json..tmp", false},
      {"projects.json.1 2.tmp", false},
      {"xprojects.json.1.tmp", false},
  };
  fs::create_directories(cfg);
  for (const Case& c : cases) {
    put(c.name, "copy");
    // Set after put, because writing the file gives it the current time.
    fs::last_write_time(cfg / c.name, old);
  }
  // A fresh one may be another running copy's write under way; a link is
  // never followed, a folder never removed.
  put("snippets.json.99.tmp", "fresh");
  pelko_test::write_bytes(root / "target", "kept");
  fs::create_symlink(root / "target", cfg / "hosts.json.5.tmp");
  fs::create_directory(cfg / "settings.json.6.tmp");

  auto removed = config::remove_stale_temporaries();
  ASSERT_TRUE(removed) << removed.error();
  // The six cases marked true; the count covers deleted files only.
  EXPECT_EQ(*removed, 6u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(cfg / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(cfg / "snippets.json.99.tmp"));
  EXPECT_TRUE(fs::is_symlink(cfg / "hosts.json.5.tmp"));
  EXPECT_EQ(pelko_test::read_bytes(root / "target"), "kept");
  EXPECT_TRUE(fs::is_directory(cfg / "settings.json.6.tmp"));

  // Without a folder there is nothing to do, and none is made.
  fs::remove_all(root / "xdg");
  // A missing folder is a success with nothing removed, since this runs at start and a first start
  // has no folder.
  EXPECT_EQ(config::remove_stale_temporaries().value(), 0u);
  EXPECT_FALSE(fs::exists(cfg));
}

// For checks that need real permission failures. There is no app here: the store's functions are
// called directly inside a child that runs as another user and inherits XDG_CONFIG_HOME.
class UnprivilegedDocuments : public ::testing::Test {
 protected:
  TempDir root;
  fs::path cfg = root / "xdg" / "pelko";
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
};

// Three failures in one run: a document without read permission, a private one owned by someone
// else, and a folder that takes no new files.
TEST_F(UnprivilegedDocuments, UnreadableOrUnwritableDocumentsFailWithTheSystemsText) {
  fs::create_directories(cfg);
  pelko_test::write_bytes(cfg / "hosts.json", "[\"secret\"]");
  pelko_test::write_bytes(cfg / "settings.json", "{}");
  pelko_test::write_bytes(cfg / "workspaces.json", "[]");
  // After the files are written, so the unprivileged user owns them and failures come only from
  // the permissions set below.
  pelko_test::give_to_unprivileged(root.path());
  // No permission at all, which stops even the owner from reading.
  fs::permissions(cfg / "hosts.json", fs::perms::none);
  if (geteuid() == 0) {
    // Another user's private file: it may not even be opened.
    ASSERT_EQ(lchown((cfg / "workspaces.json").c_str(), 0, 0), 0);
    fs::permissions(cfg / "workspaces.json", fs::perms(0600));
  }
  // The child can only hand back text, so the three outcomes are joined with "|" and compared
  // together.
  auto out = pelko_test::run_unprivileged([&] {
    auto text = [](const Result<Json>& r) { return r ? r->dump() : r.error(); };
    std::string s = text(config::read_json_document("hosts.json", Json::array()));
    s += "|" + text(config::load_workspaces());
    // A folder that refuses new files: the save fails, nothing changes.
    fs::permissions(cfg, fs::perms(0500));
    // A save starts with a new temporary file, which this folder refuses. The old document is
    // therefore never opened for writing.
    auto w = config::write_json_document("settings.json", Json::array());
    s += "|" + (w ? std::string("ok") : w.error());
    return s;
  });
  ASSERT_TRUE(out);
  const std::string denied = "Permission denied (os error 13)";
  // Without root the workspaces file could not be given away, so its load succeeds and contributes
  // "[]".
  EXPECT_EQ(*out, denied + "|" + (geteuid() == 0 ? denied : "[]") + "|" + denied);
  // Opened again for the checks below and so that the folder's contents can be removed.
  fs::permissions(cfg, fs::perms(0700));
  EXPECT_EQ(pelko_test::read_bytes(cfg / "settings.json"), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(cfg), fs::directory_iterator()), 3) << "no temporary file left";
  EXPECT_EQ(pelko_test::read_bytes(cfg / "hosts.json"), "[\"secret\"]");
}

// Reads need the folder too, so both a plain load and a private save fail with the system's text;
// the load does not fall back to its default.
TEST_F(UnprivilegedDocuments, AFolderThatCannotBeCreatedFailsEveryCommand) {
  // The roaming folder exists but belongs to someone else.
  fs::create_directories(root / "xdg");
  // No write permission for anyone, so the pelko folder cannot be made inside.
  fs::permissions(root / "xdg", fs::perms(0555));
  auto out = pelko_test::run_unprivileged([&] {
    auto r = config::read_json_document("hosts.json", Json::array());
    auto p = config::save_projects(Json::array());
    return (r ? std::string("ok") : r.error()) + "|" + (p ? std::string("ok") : p.error());
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Permission denied (os error 13)|Permission denied (os error 13)");
}

// The folder is looked for through XDG_CONFIG_HOME, then a home directory. With both variables
// unset and a user id the password database does not know, no source is left.
TEST_F(UnprivilegedDocuments, AUserWithoutAHomeHasNoConfigDir) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user the password database does not know";
  auto out = pelko_test::run_unprivileged(
      [&] {
        // Unset inside the child, so the environment of the test process keeps its values.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        auto r = config::read_json_document("hosts.json", Json::array());
        auto w = config::save_workspaces(Json::array());
        return (r ? std::string("ok") : r.error()) + "|" + (w ? std::string("ok") : w.error());
      },
      54321);
  ASSERT_TRUE(out);
  // Both kinds of store report the missing folder with one text, and neither falls back to some
  // other place.
  EXPECT_EQ(*out, "no config dir|no config dir");
}

}  // namespace
