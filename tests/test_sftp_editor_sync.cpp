// The remote editor (read with its snapshot, save with its conflict rules)
// and folder sync (roots, one-level listings, applying one planned item)
// through the bridge against the test server, logged in as the non-root
// test user. The server's `sha256sum` and `stat`, run over `ssh`, say what
// is on it; files are changed behind the editor's back over `ssh` too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sftp/folder_sync/sync_paths.h"
#include "support/sftp_test.h"

using namespace pelko_lib;
using namespace pelko_test;
namespace fs = std::filesystem;

namespace {

// These failure texts are compared whole, so a changed word on the library side fails the tests
// that expect it. A refusal counts as right only when it is the intended one.
constexpr const char* kConflict =
    "REMOTE_EDITOR_CONFLICT: Remote file changed or its size/mtime is unavailable. Reload or explicitly overwrite.";
constexpr const char* kNotRegular = "Only regular files can be edited; symbolic links and special files are refused.";
constexpr const char* kTooLarge = "Remote file exceeds the 2 MiB editor limit.";
constexpr const char* kNotText = "Binary or non-text files cannot be edited (UTF-8 text only).";
constexpr const char* kNotDirectory = "Sync path must be a directory, without symlinks";
constexpr const char* kUnsafe = "Unsafe relative sync path";
// 2 * 1024 * 1024 = 2097152 bytes, and the limit is inclusive: a file of exactly this size is
// read, one byte more is refused.
constexpr std::size_t kLimit = 2 * 1024 * 1024;

// Holds two handles: sync calls take the connection `id`, while editor reads and saves take
// `editor`, the number that `sftp_editor_retain` gave for that connection. Mixing them up sends a
// call to the wrong kind of handle.
class EditorAndSync : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before a connection is tried.
    if (IsSkipped() || HasFatalFailure()) return;
    id = connect();
    editor = call("sftp_editor_retain", {{"id", id}})->get<std::uint32_t>();
  }
  // `sha256sum` prints 64 hex digits and then the file name; the cut keeps the digits alone, which
  // is the form the snapshot's hash has.
  std::string sha256(const std::string& path) { return remote_run("sha256sum " + shell_quote(path)).substr(0, 64); }
  Result<Json> read(const std::string& path) { return call("sftp_editor_read", {{"id", editor}, {"path", path}}); }
  // Gives one string for either result: "ok: " followed by the answer as JSON, or the bare failure
  // text. Tests can therefore compare refusals exactly and parse a success from its fifth
  // character.
  std::string save(const std::string& path, const std::string& contents, Json expected, bool overwrite = false) {
    return outcome("sftp_editor_save", {{"id", editor}, {"path", path}, {"contents", contents},
                                        {"expected", std::move(expected)}, {"overwrite", overwrite}});
  }
  std::uint32_t id = 0, editor = 0;
};

// ---- editor read ----

TEST_F(EditorAndSync, ReadGivesTheTextAndASnapshotAsTheServerSeesIt) {
  // The CRLF, the bare LF, the tab and the missing final newline must all come back untouched,
  // since a save writes back whatever text the read gave.
  put("notes.txt", "line one\r\nline two\n\tend", 0640);
  auto r = read(at("notes.txt"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["contents"], "line one\r\nline two\n\tend");
  // `%Y` is in whole seconds, and so is the editor snapshot's mtime. Sync listings use
  // milliseconds instead, so the two kinds of snapshot cannot be exchanged.
  std::istringstream theirs(remote_stat(at("notes.txt"), "%s %Y"));
  std::uint64_t size, mtime;
  theirs >> size >> mtime;
  EXPECT_EQ((*r)["snapshot"], (Json{{"size", size}, {"mtime", mtime}, {"hash", sha256(at("notes.txt"))}}));

  put("empty", "");
  // An empty file is valid text and still gets a full hash, not a null or missing one.
  EXPECT_EQ(read(at("empty"))->at("snapshot")["hash"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(EditorAndSync, ReadRefusesWhatIsNotSmallRegularText) {
  put("limit", std::string(kLimit, 'a'));
  put("over", std::string(kLimit + 1, 'a'));
  // 100 UTF-16 units: two controls pass, three do not.
  put("two-controls", std::string("\x01\x02") + std::string(98, 'x'));
  // 3 controls + 97 letters make 100 units again, as 2 + 98 did above, so only the share of
  // controls differs: 2 in 100 is accepted, 3 in 100 is not.
  put("three-controls", std::string("\x01\x02\x03") + std::string(97, 'x'));
  // These three bytes are valid UTF-8 for U+FFFD. The character is refused all the same, with the
  // non-text message and not the non-UTF-8 one.
  put("replacement", "ok \xEF\xBF\xBD");
  // The length 3 is needed: without it the string would end at the NUL and the file would hold a
  // plain "a".
  put("nul", std::string("a\0b", 3));
  // 0xE9 opens a three-byte UTF-8 sequence that never follows, so decoding itself fails, and this
  // case has its own message.
  put("latin1", "caf\xe9");
  put("plain", "p");
  link("plain", "link");
  folder("dir");
  // Opening a fifo for reading normally waits for a writer, so the type has to be refused before
  // any open, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  own(at("pipe"));
  struct Case {
    std::string name, want;  // want: "ok" or the failure
  };
  // The links, folders and fifo share one message, while a missing name reports the failed stat
  // with the server's code 2.
  const std::vector<Case> cases = {
      {"limit", "ok"},
      {"over", kTooLarge},
      {"two-controls", "ok"},
      {"three-controls", kNotText},
      {"replacement", kNotText},
      {"nul", kNotText},
      {"latin1", "Binary or non-UTF-8 file cannot be edited."},
      {"link", kNotRegular},
      {"dir", kNotRegular},
      {"pipe", kNotRegular},
      {"missing", "Cannot stat remote file: [SFTP(2)] No such file"},
  };
  for (const auto& c : cases) {
    // `at` turns the bare name into the path in the test folder; success is folded into "ok" so
    // that one comparison serves both results.
    auto r = read(at(c.name));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.name;
  }
}

// ---- editor save ----

TEST_F(EditorAndSync, SaveAfterReadReplacesTheFileKeepingItsMode) {
  // The mode includes the setuid bit, so a save that restored just the nine permission bits would
  // show 750 and fail the `%a` check below.
  put("conf", "old text\n", 04750);
  auto r = read(at("conf"));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto saved = save(at("conf"), "new text\n", (*r)["snapshot"]);
  ASSERT_TRUE(saved.starts_with("ok: ")) << saved;
  // Dropping the 4 characters of "ok: " leaves the JSON of the saved file, which has the same
  // `contents` and `snapshot` fields as a read.
  auto file = Json::parse(saved.substr(4));
  EXPECT_EQ(file["contents"], "new text\n");
  EXPECT_EQ(file["snapshot"]["hash"], sha256(at("conf")));
  EXPECT_EQ(read_bytes(at("conf")), "new text\n");
  EXPECT_EQ(remote_stat(at("conf"), "%a %F"), "4750 regular file");
  EXPECT_EQ(names_in(""), std::vector<std::string>{"conf"});  // no temporary file left
  // The fresh snapshot is good for the next save.
  EXPECT_TRUE(save(at("conf"), "third\n", file["snapshot"]).starts_with("ok: "));
}

TEST_F(EditorAndSync, AChangeBehindTheEditorsBackIsAConflict) {
  put("f", "original\n");
  auto r = read(at("f"));
  ASSERT_TRUE(r.has_value());
  // `echo x` adds two bytes, taking the file from 9 to 11. The size therefore differs even if the
  // append falls in the same second as the first write.
  remote_run("echo x >> " + shell_quote(at("f")));
  const auto changed = sha256(at("f"));
  EXPECT_EQ(save(at("f"), "mine\n", (*r)["snapshot"]), kConflict);
  EXPECT_EQ(sha256(at("f")), changed);

  // Same size, and the time put back: only the hash tells.
  auto again = read(at("f"));
  const auto mtime = (*again)["snapshot"]["mtime"].get<std::uint64_t>();
  // The new text is 11 bytes, as "original\nx\n" was, and `touch -d @` restores the whole second
  // the snapshot holds. Size and mtime now both match the snapshot taken just before.
  remote_run("printf 'ORIGINAL\\nx\\n' > " + shell_quote(at("f")) + " && touch -d @" + std::to_string(mtime) + " " +
             shell_quote(at("f")));
  const auto rewritten = sha256(at("f"));
  EXPECT_EQ(save(at("f"), "mine\n", (*again)["snapshot"]), kConflict);
  EXPECT_EQ(sha256(at("f")), rewritten);
  // Without a hash, size and mtime are all there is to compare. Both still match, so the same save
  // that was just refused now goes through and replaces the rewritten text.
  Json without_hash = (*again)["snapshot"];
  without_hash.erase("hash");
  EXPECT_TRUE(save(at("f"), "mine\n", without_hash).starts_with("ok: "));
  EXPECT_EQ(read_bytes(at("f")), "mine\n");

  // An unknown size or time is a conflict unless told to overwrite.
  EXPECT_EQ(save(at("f"), "x\n", Json{{"size", nullptr}, {"mtime", mtime}}), kConflict);
  // The snapshot may also come as an array in place of an object. With `overwrite` set, its three
  // unknown values do not stop the save.
  EXPECT_TRUE(save(at("f"), "forced\n", Json::array({nullptr, nullptr, nullptr}), true).starts_with("ok: "));
  EXPECT_EQ(read_bytes(at("f")), "forced\n");
}

TEST_F(EditorAndSync, SaveOfAFileDeletedSinceItWasReadMakesItAgain) {
  put("gone", "text", 0600);
  auto r = read(at("gone"));
  fs::remove(at("gone"));
  // A snapshot of a file that is no longer there is not a conflict, and `overwrite` is not needed
  // to create the file anew.
  EXPECT_TRUE(save(at("gone"), "back\n", (*r)["snapshot"]).starts_with("ok: "));
  // The old mode 0600 went with the file: the new one has 644. The 5 is the length of "back\n".
  EXPECT_EQ(remote_stat(at("gone"), "%a %s"), "644 5");
}

TEST_F(EditorAndSync, SaveRefusalsLeaveTheFileAsItWas) {
  put("ro", "read only\n", 0444);
  put("plain", "p\n");
  link("plain", "link");
  auto ro = read(at("ro"));
  auto plain = read(at("plain"));
  const auto ro_hash = sha256(at("ro")), plain_hash = sha256(at("plain"));
  // Putting a new file in place by rename needs write permission on the folder alone, which the
  // test user has. The refusal shows that the file's own permission counts as well.
  EXPECT_EQ(save(at("ro"), "x\n", (*ro)["snapshot"]), "Cannot write remote file: [SFTP(3)] Permission denied");
  // The snapshot passed is that of the link's target, so size, time and hash would all agree if
  // the link were followed. It is refused for being a link.
  EXPECT_EQ(save(at("link"), "x\n", (*plain)["snapshot"]), kNotRegular);
  // Texts the editor may not store never reach the server.
  EXPECT_EQ(save(at("plain"), std::string("a\0b", 3), (*plain)["snapshot"]), kNotText);
  // The same character that reading refuses is refused on saving; otherwise the editor could store
  // a file it could not open again.
  EXPECT_EQ(save(at("plain"), "a \uFFFD", (*plain)["snapshot"]), kNotText);
  EXPECT_EQ(save(at("plain"), std::string(kLimit + 1, 'a'), (*plain)["snapshot"]), kTooLarge);
  // A null snapshot differs from a snapshot with null fields: it fails while the arguments are
  // decoded, before any conflict rule is applied.
  EXPECT_EQ(outcome("sftp_editor_save", {{"id", editor}, {"path", at("plain")}, {"contents", "x"},
                                         {"expected", nullptr}, {"overwrite", false}}),
            "invalid args `expected` for command `sftp_editor_save`: invalid type: null, expected struct Snapshot");
  // Sizes are unsigned, so a negative one is a malformed argument and not a conflict.
  EXPECT_EQ(save(at("plain"), "x", Json{{"size", -1}}),
            "invalid args `expected` for command `sftp_editor_save`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(sha256(at("ro")), ro_hash);
  EXPECT_EQ(sha256(at("plain")), plain_hash);
  // The listing equals the three names made at the start, so no refused save left a temporary file
  // behind.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"link", "plain", "ro"}));
}

// ---- sync roots and listing ----

TEST_F(EditorAndSync, RootsAreCanonicalAndRealFolders) {
  folder("remote");
  folder("remote/sub");
  link("remote", "remote-link");
  TempDir local;
  fs::create_directory(local / "real");
  fs::create_directory_symlink("real", local / "link");
  // Both sides need resolving here: the local root is a link to `real`, and the remote one climbs
  // back out of `sub`. The answer must name the folders themselves, since later calls accept
  // canonical roots only.
  auto roots = call("sftp_sync_roots", {{"id", id}, {"local", (local / "link").string()}, {"remote", at("remote/sub/..")}});
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // The expected local path goes through `fs::canonical` too, because the temporary folder may
  // itself lie behind a link on some systems.
  EXPECT_EQ(*roots, (Json{{"local", fs::canonical(local / "real").string()}, {"remote", at("remote")}}));
  // One bad side is enough: a relative local path, a relative remote path and an empty remote path
  // each fail with the same text.
  for (auto [l, r] : std::vector<std::pair<std::string, std::string>>{
           {"relative/path", at("remote")}, {(local / "real").string(), "home/me"}, {(local / "real").string(), ""}})
    EXPECT_EQ(outcome("sftp_sync_roots", {{"id", id}, {"local", l}, {"remote", r}}), "Choose absolute folder paths");
  put("a-file", "f");
  EXPECT_EQ(outcome("sftp_sync_roots", {{"id", id}, {"local", (local / "real").string()}, {"remote", at("a-file")}}),
            kNotDirectory);
  // A root given as it is (not made canonical) that is a link, or that
  // holds "..", is refused by every later call.
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("remote-link")}, {"relative", ""}}), kNotDirectory);
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("remote/sub/..")}, {"relative", ""}}),
            "Sync root must be canonical");
  // A null `id` selects the local side, so this is the same link refusal as on the server, made on
  // the local disk.
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", nullptr}, {"root", (local / "link").string()}, {"relative", ""}}),
            kNotDirectory);
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", "relative"}, {"relative", ""}}),
            "Sync root must be absolute");
}

TEST_F(EditorAndSync, ListingsOfBothSides) {
  folder("r");
  folder("r/a");
  folder("r/a/b");
  put("r/a/b/x", "12345");
  put("r/file", "abc");
  link("file", "r/link");
  ASSERT_EQ(::mkfifo(at("r/pipe").c_str(), 0644), 0);
  own(at("r/pipe"));
  TempDir local;
  fs::create_directories(local / "a");
  write_bytes(local / "a" / "y", "yy");
  fs::create_symlink("a", local / "link");
  ASSERT_EQ(::mkfifo((local / "pipe").c_str(), 0644), 0);

  auto remote = call("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", ""}});
  ASSERT_TRUE(remote.has_value()) << remote.error();
  std::map<std::string, Json> by_path;
  // Entries are put in a map by path because the order of a listing is not part of what is tested.
  for (auto& e : *remote) by_path[e["path"]] = e;
  // The four are a, file, link and pipe. `a/b` and what it holds are absent, since a listing goes
  // one level deep.
  ASSERT_EQ(by_path.size(), 4u);
  const auto seconds = [&](const std::string& p) { return std::stoull(remote_stat(at(p), "%Y")); };
  // The server's time has whole seconds, given here in milliseconds: 1700000000 becomes
  // 1700000000000.
  EXPECT_EQ(by_path["file"], (Json{{"path", "file"}, {"size", 3}, {"mtime", seconds("r/file") * 1000}, {"kind", "file"}}));
  EXPECT_EQ(by_path["a"]["kind"], "directory");
  // Folders report size 0, not the block size that `stat` would show for them.
  EXPECT_EQ(by_path["a"]["size"], 0);
  EXPECT_EQ(by_path["link"]["kind"], "unsupported");
  EXPECT_EQ(by_path["pipe"]["kind"], "unsupported");
  // Paths are given from the root and not from the listed folder, so the entry is `a/b/x` and not
  // `x`. It can be used as the `path` of an apply request as it stands.
  EXPECT_EQ(call("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", "a/b"}}),
            Result<Json>(Json::array({{{"path", "a/b/x"}, {"size", 5}, {"mtime", seconds("r/a/b/x") * 1000},
                                       {"kind", "file"}}})));

  // Leaving `id` out means the same as a null one: the local side is listed.
  auto mine = call("sftp_sync_list", {{"root", local.path().string()}, {"relative", ""}});
  ASSERT_TRUE(mine.has_value()) << mine.error();
  std::map<std::string, std::string> kinds;
  for (auto& e : *mine) kinds[e["path"]] = e["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"a", "directory"}, {"link", "unsupported"}, {"pipe", "unsupported"}}));
  struct stat st{};
  ::stat((local / "a" / "y").c_str(), &st);
  // Local times keep their milliseconds: 1700000000 s and 250000000 ns give 1700000000250. A local
  // and a remote time for the same moment can thus differ by up to 999.
  EXPECT_EQ(call("sftp_sync_list", {{"id", nullptr}, {"root", local.path().string()}, {"relative", "a"}}),
            Result<Json>(Json::array({{{"path", "a/y"}, {"size", 2},
                                       {"mtime", std::uint64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
                                       {"kind", "file"}}})));

  // `a/../b` is refused although it would stay inside the root: the form of the path is judged,
  // not where it leads. The explicit length keeps the NUL in the last one.
  for (const std::string& bad : std::vector<std::string>{"a//b", "/a", "a/", "./a", "a/../b", "..", std::string("a\0b", 3)})
    EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", bad}}), kUnsafe) << bad;
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", "file"}}), kNotDirectory);
  // Well-formed paths are still refused when they name something other than a real folder, here a
  // file and a link to one.
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", "link"}}), kNotDirectory);
}

// Every listed name is examined on its own, without following links: a link
// to a folder is a link, and a name taken away between the folder read and
// its examination fails the listing, on either side.
TEST_F(EditorAndSync, ListingExaminesEveryNameAsItIsNow) {
  folder("r");
  folder("r/sub");
  put("r/sub/inner", "i");
  put("r/stays", "s");
  put("r/gone", "g");
  link("sub", "r/folder-link");
  TempDir local;
  write_bytes(local / "stays", "s");
  write_bytes(local / "gone", "g");

  auto listed = call("sftp_sync_list", {{"id", id}, {"root", at("r")}, {"relative", ""}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, Json> by_path;
  for (auto& e : *listed) by_path[e["path"]] = e;
  // `stat` without `-L` reports on the link itself, so this compares the link's own time and not
  // that of `sub`.
  EXPECT_EQ(by_path["folder-link"], (Json{{"path", "folder-link"}, {"size", 0},
                                          {"mtime", std::stoull(remote_stat(at("r/folder-link"), "%Y")) * 1000},
                                          {"kind", "unsupported"}}));

  struct Case {
    const char* side;
    std::string root, gone;
    Json id;
  };
  const std::vector<Case> cases = {{"remote", at("r"), at("r/gone"), id},
                                   {"local", local.path().string(), (local / "gone").string(), nullptr}};
  for (const auto& c : cases) {
    std::vector<std::string> paused;
    // The hook runs in the listing after the names are read and before they are examined, which
    // makes the race happen on every run instead of by luck.
    sftp::set_sync_list_pause([&](const std::string& folder) {
      paused.push_back(folder);
      fs::remove(c.gone);
    });
    EXPECT_EQ(outcome("sftp_sync_list", {{"id", c.id}, {"root", c.root}, {"relative", ""}}),
              "Directory changed during scan; preview again")
        << c.side;
    // The hook outlives the call and refers to `paused` and `c`, which belong to this turn of the
    // loop. Left set, it would be called by a later listing after they are gone.
    sftp::set_sync_list_pause({});
    // One entry means the hook ran once and was handed the full folder path; an empty list would
    // mean the race was never staged.
    EXPECT_EQ(paused, std::vector<std::string>{c.root}) << c.side;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone))) << c.side;
    EXPECT_TRUE(fs::exists(c.root + "/stays")) << c.side;
  }
  // Nothing was written: the remote tree holds what it held, less the name taken.
  EXPECT_EQ(remote_run("ls -A " + shell_quote(at("r"))), "folder-link\nstays\nsub");
}

// A folder of more names than travel in one batch of examinations comes
// back whole, each name as its own LSTAT gives it; a name the server will
// not examine fails the listing with the server's words, and the
// connection goes on.
TEST_F(EditorAndSync, ABigFolderIsExaminedWholeAndARefusedNameFailsIt) {
  folder("big");
  std::string names;
  for (int i = 0; i < 600; ++i) names += " f" + std::to_string(i);
  // One command makes all the files. `f7` alone gets content and `d` alone is a folder, so an
  // answer paired with the wrong name shows up as a wrong size or kind.
  remote_run("cd " + shell_quote(at("big")) + " && touch" + names + " && mkdir d && printf 12345 > f7");
  auto listed = call("sftp_sync_list", {{"id", id}, {"root", at("big")}, {"relative", ""}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, Json> by_path;
  for (auto& e : *listed) by_path[e["path"]] = e;
  // 600 files and the folder `d`.
  EXPECT_EQ(by_path.size(), 601u);
  EXPECT_EQ(by_path["f7"]["size"], 5);
  EXPECT_EQ(by_path["f599"]["kind"], "file");
  EXPECT_EQ(by_path["d"]["kind"], "directory");
  EXPECT_EQ(by_path["f7"]["mtime"], std::stoull(remote_stat(at("big/f7"), "%Y")) * 1000);

  // The folder made unsearchable once its names are read: their
  // examination is refused.
  folder("shut");
  put("shut/inner", "i");
  // Mode 0444 keeps the read bit and drops the search bit. It is set once the names are read, so
  // the refusal can come only from examining `inner`.
  sftp::set_sync_list_pause([&](const std::string&) { ::chmod(at("shut").c_str(), 0444); });
  EXPECT_EQ(outcome("sftp_sync_list", {{"id", id}, {"root", at("shut")}, {"relative", ""}}), "[SFTP(3)] Permission denied");
  sftp::set_sync_list_pause({});
  ::chmod(at("shut").c_str(), 0755);
  // An empty folder gives an empty array and not a failure, and the answer also shows the
  // connection still works after the refusal.
  EXPECT_EQ(call("sftp_sync_list", {{"id", id}, {"root", at("big")}, {"relative", "d"}}), Result<Json>(Json::array()));
}

// ---- sync apply ----

class SyncApply : public EditorAndSync {
 protected:
  void SetUp() override {
    EditorAndSync::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folder("remote");
    ::chmod(local.path().c_str(), 0755);
  }
  std::string lroot() const { return local.path().string(); }
  std::string rroot() const { return at("remote"); }
  std::string lpath(const std::string& p) const { return lroot() + "/" + p; }
  std::string rpath(const std::string& p) const { return rroot() + "/" + p; }
  // The entry of one path as a listing of its folder shows it (the preview).
  Json seen(bool remote_side, const std::string& path) {
    // For "deep/er/f" the folder listed is "deep/er"; for "new.txt" there is no slash, so the root
    // itself is listed with an empty relative path.
    const auto slash = path.rfind('/');
    const std::string folder_path = slash == std::string::npos ? "" : path.substr(0, slash);
    Json args = {{"root", remote_side ? rroot() : lroot()}, {"relative", folder_path}};
    if (remote_side) args["id"] = id;
    auto listed = call("sftp_sync_list", args);
    // Null stands both for a failed listing and for a name that is not there. It is also the value
    // a request takes for a side that has no file.
    if (!listed) return Json();
    for (auto& e : *listed)
      if (e["path"] == path) return e;
    return Json();
  }
  // `source` and `destination` follow the direction: for "push" the source is local and the
  // destination remote, for "pull" the other way round. Each must be a `seen` entry of the
  // matching side, or null.
  std::string apply(const std::string& path, const std::string& action, const std::string& direction, Json source,
                    Json destination) {
    Json request = {{"localRoot", lroot()}, {"remoteRoot", rroot()}, {"path", path}, {"action", action},
                    {"direction", direction}, {"source", std::move(source)}, {"destination", std::move(destination)}};
    return outcome("sftp_sync_apply", {{"id", id}, {"request", request}});
  }
  TempDir local;
};

TEST_F(SyncApply, UploadsAndDownloadsCarryContentTimeAndMode) {
  write_bytes(lpath("new.txt"), "local new");
  ::chmod(lpath("new.txt").c_str(), 0600);
  // The quarter second shows the rounding: the snapshot's mtime is 1700000000250, while the
  // uploaded file ends up at 1700000000 on the server. The local mode 0600 is not carried over
  // either; the new remote file has 644.
  const timespec when[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ::utimensat(AT_FDCWD, lpath("new.txt").c_str(), when, 0);
  // Into a folder the server does not have yet.
  fs::create_directories(lpath("deep/er"));
  write_bytes(lpath("deep/er/f"), "deep");
  EXPECT_EQ(apply("new.txt", "upload", "push", seen(false, "new.txt"), nullptr), "ok: null");
  EXPECT_EQ(apply("deep/er/f", "upload", "push", seen(false, "deep/er/f"), nullptr), "ok: null");
  EXPECT_EQ(sha256(rpath("new.txt")), remote_run("printf 'local new' | sha256sum").substr(0, 64));
  EXPECT_EQ(remote_stat(rpath("new.txt"), "%a %Y"), "644 1700000000");
  EXPECT_EQ(remote_stat(rpath("deep/er"), "%a %F"), "755 directory");

  // Over an existing remote file: its permission bits stay.
  put("remote/over", "old", 0640);
  write_bytes(lpath("over"), "newer content");
  ::utimensat(AT_FDCWD, rpath("over").c_str(), when, 0);  // older than the local file
  EXPECT_EQ(apply("over", "upload", "push", seen(false, "over"), seen(true, "over")), "ok: null");
  EXPECT_EQ(read_bytes(rpath("over")), "newer content");
  EXPECT_EQ(remote_stat(rpath("over"), "%a"), "640");

  // Downloads: a new local file gets the source's time to the millisecond;
  // an existing one keeps its mode.
  put("remote/down", "from server", 0600);
  // For "pull" the roles turn round, so the remote entry is the source and null says that no local
  // file exists yet.
  EXPECT_EQ(apply("down", "download", "pull", seen(true, "down"), nullptr), "ok: null");
  EXPECT_EQ(read_bytes(lpath("down")), "from server");
  struct stat st{};
  ::stat(lpath("down").c_str(), &st);
  EXPECT_EQ(std::uint64_t(st.st_mtim.tv_sec), std::stoull(remote_stat(rpath("down"), "%Y")));
  write_bytes(lpath("kept"), "old local");
  ::chmod(lpath("kept").c_str(), 0640);
  ::utimensat(AT_FDCWD, lpath("kept").c_str(), when, 0);
  put("remote/kept", "server copy");
  EXPECT_EQ(apply("kept", "download", "pull", seen(true, "kept"), seen(false, "kept")), "ok: null");
  EXPECT_EQ(read_bytes(lpath("kept")), "server copy");
  EXPECT_EQ(mode_of(lpath("kept")), 0640u);

  // Deletes on the destination side, once the source side has none.
  fs::remove(rpath("kept"));
  fs::remove(lpath("over"));
  EXPECT_EQ(apply("kept", "delete", "pull", nullptr, seen(false, "kept")), "ok: null");
  EXPECT_FALSE(fs::exists(lpath("kept")));
  EXPECT_EQ(apply("over", "delete", "push", nullptr, seen(true, "over")), "ok: null");
  EXPECT_FALSE(fs::exists(rpath("over")));
  // Names starting with `.pelko` are looked for as leftovers of unfinished transfers, through both
  // whole trees after every kind of action above.
  for (auto& e : fs::recursive_directory_iterator(at(""))) EXPECT_FALSE(e.path().filename().string().starts_with(".pelko"));
  for (auto& e : fs::recursive_directory_iterator(lroot())) EXPECT_FALSE(e.path().filename().string().starts_with(".pelko"));
}

TEST_F(SyncApply, ChangesSinceThePreviewAreConflicts) {
  write_bytes(lpath("f"), "local");
  put("remote/f", "remote");
  Json source = seen(false, "f"), destination = seen(true, "f");
  // The destination is newer by a whole second: refused.
  Json newer = destination;
  // The source time is cut to its second and one second is added: 1700000000250 gives
  // 1700000001000. That is only 750 ms later, but a full second apart when counted in seconds.
  newer["mtime"] = source["mtime"].get<std::uint64_t>() / 1000 * 1000 + 1000;
  // `newer` does not match the file on the server, yet the answer is "Destination is newer": the
  // two snapshots are weighed against each other before the files are compared with them. The text
  // carries the destination's time, then the source's.
  EXPECT_EQ(apply("f", "upload", "push", source, newer),
            "SFTP_SYNC_CONFLICT:" + newer["mtime"].dump() + ":" + source["mtime"].dump() + ":Destination is newer");
  // Changed behind the preview's back on the server.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, rpath("f").c_str(), old, 0);
  // The preview is taken again after the file was made old, so the newer-destination rule is
  // satisfied and the next refusal can come only from the change itself.
  destination = seen(true, "f");
  const auto before = sha256(rpath("f"));
  remote_run("echo x >> " + shell_quote(rpath("f")));
  auto text = apply("f", "upload", "push", source, destination);
  EXPECT_TRUE(text.starts_with("SFTP_SYNC_CONFLICT:")) << text;
  // Here the second number is the time the preview saw, so a caller can tell it from the present
  // one. A side the preview saw as absent is given as 0, as in the cases below.
  EXPECT_TRUE(text.ends_with(":" + destination["mtime"].dump() + ":File changed since preview")) << text;
  EXPECT_NE(sha256(rpath("f")), before);  // the server's change stays
  // A destination that appeared after a preview that saw none.
  put("remote/appeared", "theirs");
  write_bytes(lpath("appeared"), "mine");
  text = apply("appeared", "upload", "push", seen(false, "appeared"), nullptr);
  EXPECT_TRUE(text.starts_with("SFTP_SYNC_CONFLICT:") && text.ends_with(":0:File changed since preview")) << text;
  // Deleting a destination whose source came back: refused, nothing goes.
  text = apply("appeared", "delete", "push", nullptr, seen(true, "appeared"));
  EXPECT_TRUE(text.ends_with(":0:File changed since preview")) << text;
  EXPECT_EQ(read_bytes(rpath("appeared")), "theirs");
  // A folder is never replaced nor deleted.
  folder("remote/dir");
  auto d = seen(true, "dir");
  text = apply("dir", "delete", "push", nullptr, d);
  EXPECT_TRUE(text.ends_with(":Cannot safely overwrite this file")) << text;
  EXPECT_TRUE(fs::is_directory(rpath("dir")));
}

// As the page sends them: eight lanes, each applying its next file as soon
// as its last one is answered, and listings of several folders at once, on
// one connection. Every third file goes to a folder the server refuses to
// write in.
TEST_F(SyncApply, ManyFilesAtOnceAreEachWholeOrUntouched) {
  // 36 files in six folders make six files in each. Sizes run from 1997 bytes for `f1` to 296032
  // for `f32`, so short and long transfers overlap in the lanes.
  constexpr int kFiles = 36, kLanes = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = "d" + std::to_string(i % 6);
    if (i < 6) {
      fs::create_directories(lpath(dir));
      folder("remote/" + dir);
    }
    paths.push_back(dir + "/f" + std::to_string(i));
    // Every fourth file spans several 64 KiB writes, with bytes that differ along it, so a
    // write that lands twice or in another lane's file shows.
    std::string bytes(i % 4 == 0 ? 200000 + i * 3001 : 1000 + i * 997, '\0');
    // The xorshift generator stays at zero once it is zero, so the seed must not be. Adding `i`
    // gives each file its own stream, and the same bytes on every run.
    uint32_t x = 2463534242u + i;
    for (auto& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = char(x);
    }
    write_bytes(lpath(paths.back()), bytes);
  }
  // Closes `d0` and `d3` after they were created. Mode 0555 still lets them be listed, so the
  // listings below succeed for all six.
  for (int d = 0; d < 6; d += 3) ::chmod(rpath("d" + std::to_string(d)).c_str(), 0555);

  // The listings at once give what they give one by one.
  std::vector<Json> alone(6), together(6);
  for (int d = 0; d < 6; ++d)
    alone[d] = *call("sftp_sync_list", {{"id", id}, {"root", rroot()}, {"relative", "d" + std::to_string(d)}});
  {
    std::vector<std::thread> lists;
    for (int d = 0; d < 6; ++d)
      lists.emplace_back([&, d] {
        auto r = call("sftp_sync_list", {{"id", id}, {"root", rroot()}, {"relative", "d" + std::to_string(d)}});
        // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
        // A failure is stored as its text and then shows in the comparison.
        together[d] = r ? *r : Json(r.error());
      });
    for (auto& t : lists) t.join();
  }
  EXPECT_EQ(together, alone);

  std::vector<Json> snapshots;
  // Every snapshot is taken before the first lane starts, so the lanes send nothing but applies.
  for (const auto& p : paths) snapshots.push_back(seen(false, p));
  std::vector<std::string> outcomes(kFiles);
  std::atomic<int> next{0};
  std::vector<std::thread> lanes;
  for (int l = 0; l < kLanes; ++l)
    lanes.emplace_back([&] {
      // `fetch_add` hands each index to one lane only, so no two lanes write the same outcome.
      // Each lane stops at its first number past the end: the eight draw 36 to 43.
      for (int i; (i = next.fetch_add(1)) < kFiles;)
        outcomes[i] = apply(paths[i], "upload", "push", snapshots[i], nullptr);
    });
  for (auto& t : lanes) t.join();
  for (int i = 0; i < kFiles; ++i) {
    // `i % 6` is the folder number, and 0 and 3 are the closed ones, so 12 files must be refused
    // and 24 stored.
    if (i % 6 % 3 == 0) {
      EXPECT_EQ(outcomes[i], "[SFTP(3)] Permission denied") << paths[i];
      // A refused upload must leave nothing under the final name, not even an empty or partial
      // file.
      EXPECT_FALSE(fs::exists(rpath(paths[i]))) << paths[i];
    } else {
      EXPECT_EQ(outcomes[i], "ok: null") << paths[i];
      EXPECT_EQ(read_bytes(rpath(paths[i])), read_bytes(lpath(paths[i]))) << paths[i];
    }
  }
  for (auto& e : fs::recursive_directory_iterator(rroot()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelko")) << e.path();
  // The connection goes on as an ordinary one.
  EXPECT_EQ(outcome("sftp_stat", {{"id", id}, {"path", rpath("d1/f1")}}).substr(0, 3), "ok:");
}

TEST_F(SyncApply, BadRequestsAreRefusedBeforeAnythingChanges) {
  write_bytes(lpath("f"), "local");
  put("remote/f", "remote");
  Json source = seen(false, "f"), destination = seen(true, "f");
  const auto before = sha256(rpath("f"));
  struct Case {
    std::string path, action, direction;
    Json source, destination;
    std::string want;
  };
  Json slash = source;
  // The request's own path stays "f", so this reaches the comparison between that path and the
  // snapshot's instead of failing as an unsafe path.
  slash["path"] = "f/";
  // An action has to fit its direction, so "upload" with "pull" is as invalid as an unknown word.
  // A delete needs a null source and a destination that is there; an upload needs its source.
  const std::vector<Case> cases = {
      {"f", "upload", "PUSH", source, destination, "Invalid sync direction"},
      {"f", "upload", "sideways", source, destination, "Invalid sync direction"},
      {"f", "Upload", "push", source, destination, "Invalid sync action"},
      {"f", "upload", "pull", source, destination, "Invalid sync action"},
      {"f", "", "push", source, destination, "Invalid sync action"},
      {"a/../f", "upload", "push", source, destination, kUnsafe},
      {"f", "upload", "push", slash, destination, "Snapshot path mismatch"},
      {"f", "delete", "push", source, destination, "Invalid delete snapshot"},
      {"f", "delete", "push", nullptr, nullptr, "Invalid delete snapshot"},
      {"f", "upload", "push", nullptr, destination, "Missing source snapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.path, c.action, c.direction, c.source, c.destination), c.want) << c.want;
  EXPECT_EQ(outcome("sftp_sync_apply", {{"id", id}, {"request", {{"localRoot", lroot()}}}}),
            "invalid args `request` for command `sftp_sync_apply`: missing field `action`");
  // A side may be null, but a snapshot that is given must be complete: a missing size is an error
  // and is not taken as unknown, as the editor does with a null one.
  Json no_size = source;
  no_size.erase("size");
  EXPECT_EQ(outcome("sftp_sync_apply",
                    {{"id", id},
                     {"request", {{"localRoot", lroot()}, {"remoteRoot", rroot()}, {"path", "f"}, {"action", "upload"},
                                  {"direction", "push"}, {"source", no_size}}}}),
            "invalid args `request` for command `sftp_sync_apply`: missing field `size`");
  // Relative roots.
  Json request = {{"localRoot", "rel"}, {"remoteRoot", rroot()}, {"path", "f"}, {"action", "upload"},
                  {"direction", "push"}, {"source", source}};
  // The request has no `destination` at all and still gets as far as the root check, so leaving
  // that field out is accepted when the arguments are decoded.
  EXPECT_EQ(outcome("sftp_sync_apply", {{"id", id}, {"request", request}}), "Sync root must be absolute");
  EXPECT_EQ(sha256(rpath("f")), before);
  EXPECT_EQ(read_bytes(lpath("f")), "local");
}

}  // namespace
