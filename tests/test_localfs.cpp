// Local file commands, file entry records and the text preview, against real
// files in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "localfs/entry_records.h"
#include "localfs/local_files.h"
#include "localfs/local_paths.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::read_bytes;
using pelko_test::TempDir;
using pelko_test::TestApp;
using pelko_test::write_bytes;
namespace fs = std::filesystem;

namespace {

// Runs the local file functions against real files in temporary folders and compares results and
// error texts exactly. Most cases go through TestApp by command name with JSON arguments, so
// argument checking is covered as well. Cases that need lowered limits, another user, private
// mounts or a ban on removals call the localfs functions directly inside a child process, which
// returns its outcome as a string for the parent to compare. Links, FIFOs and folders stand where
// files are expected, and tests that change the environment or the working folder put it back.
const std::string kNul = "strings passed to WinAPI cannot contain NULs";
const std::string kSingleName = "Enter a single file or folder name, without path separators, '.' or '..'.";
const std::string kOnlyRegular = "Only regular files can be previewed.";

// System errors are expected as the strerror text and the number: ENOENT gives "No such file or
// directory (os error 2)".
std::string os_error(int err) { return std::string(strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Hides an "x" behind a NUL. A system call would stop at the NUL and act on the shorter path, so
// this input shows that the whole string is checked before use. The NUL needs a sized string,
// since appending "\0x" as a literal would add nothing.
std::string with_nul(std::string s) { return s + std::string(1, '\0') + "x"; }

// Sets access and modification time alike, and on a link would change the link rather than its
// target. The function must return void because ASSERT_EQ returns from it; a failure is recorded,
// but the calling test goes on.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Turns either outcome into text, so an unexpected success fails the comparison and shows its
// value instead of reading an error that is not there.
std::string error_of(const Result<Json>& r) { return r ? "ok: " + r->dump() : r.error(); }

// ---- path rules ----

struct ParentCase {
  const char* path;
  std::optional<const char*> parent;
};

TEST(LocalPaths, ParentOfAbsolutePaths) {
  // Repeated separators, trailing ones and "." are dropped, but ".." is kept as an ordinary part:
  // the parent of "/a/.." is "/a", and that of "/a/../b" is "/a/..". Nothing is looked up on disk,
  // so these paths need not exist.
  for (auto c : {ParentCase{"/", std::nullopt}, ParentCase{"//", std::nullopt}, ParentCase{"/.", std::nullopt},
                 ParentCase{"/dir", "/"}, ParentCase{"/dir/sub/", "/dir"}, ParentCase{"/a/b", "/a"},
                 ParentCase{"/a//b//", "/a"}, ParentCase{"/a/./b", "/a"}, ParentCase{"/a/b/.", "/a"},
                 ParentCase{"/a/..", "/a"}, ParentCase{"/a/../b", "/a/.."}}) {
    auto r = localfs::local_path_parent(c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    if (c.parent)
      EXPECT_EQ(r->value_or("<null>"), *c.parent) << c.path;
    else
      EXPECT_FALSE(r->has_value()) << c.path << " -> " << **r;
  }
}

TEST(LocalPaths, CommandsReportTheFirstBrokenRule) {
  TestApp app;
  struct Case {
    const char* command;
    Json args;
    std::string expected;
  };
  const std::string kRelative = "Local path must be absolute.";
  const std::string kPathNul = "Local paths cannot contain NUL characters.";
  // Some rows break two rules to fix the order of the checks: "rel" with a NUL reports the NUL,
  // and a relative directory with the name ".." reports the directory.
  for (const auto& c : std::vector<Case>{
           {"local_path_parent", {{"path", "dir/sub"}}, kRelative},
           {"local_path_parent", {{"path", ""}}, kRelative},
           {"local_path_parent", {{"path", with_nul("rel")}}, kPathNul},
           {"local_path_join", {{"directory", "rel"}, {"name", ".."}}, kRelative},
           {"local_path_join", {{"directory", with_nul("/d")}, {"name", "a"}}, kPathNul},
           {"local_path_join", {{"directory", "/d"}, {"name", with_nul("a")}}, "File names cannot contain NUL characters."},
           {"local_path_join", {{"directory", "/d"}, {"name", ""}}, kSingleName},
           {"local_path_join", {{"directory", "/d"}, {"name", "."}}, kSingleName},
           {"local_path_join", {{"directory", "/d"}, {"name", ".."}}, kSingleName},
           {"local_path_join", {{"directory", "/d"}, {"name", "../x"}}, kSingleName},
           {"local_path_join", {{"directory", "/d"}, {"name", "a/"}}, kSingleName},
           {"local_path_join", {{"directory", "/d"}, {"name", "/a"}}, kSingleName},
       }) {
    EXPECT_EQ(error_of(app.call(c.command, c.args)), c.expected) << c.command << " " << c.args.dump();
  }
}

TEST(LocalPaths, JoinAddsOneSeparator) {
  TestApp app;
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // Names that only Windows refuses are ordinary names here.
  for (auto c : {Case{"/dir", "a.txt", "/dir/a.txt"}, Case{"/dir/", "a", "/dir/a"}, Case{"/", "a", "/a"},
                 Case{"/d", "con", "/d/con"}, Case{"/d", "a\\b", "/d/a\\b"}, Case{"/d", "a.", "/d/a."},
                 Case{"/d", "ab:c", "/d/ab:c"}, Case{"/d", " ", "/d/ "}}) {
    auto r = app.call("local_path_join", {{"directory", c.directory}, {"name", c.name}});
    ASSERT_TRUE(r.has_value()) << c.directory << " + " << c.name << ": " << r.error();
    EXPECT_EQ(*r, Json(c.joined));
  }
  // The command turns a missing parent into JSON null, not an error or an empty string.
  auto parent = app.call("local_path_parent", {{"path", "/"}});
  ASSERT_TRUE(parent.has_value());
  EXPECT_TRUE(parent->is_null());
}

// ---- records and listing order ----

TEST(EntryRecords, TimesPermsAndJsonForm) {
  // Nanoseconds are cut, not rounded: 1 s and 999,999,999 ns is 1999 ms. Times before 1970 become
  // 0, because the result is unsigned.
  EXPECT_EQ(localfs::unix_time_ms(1, 999'999'999), 1999u);
  EXPECT_EQ(localfs::unix_time_seconds(1), 1u);
  EXPECT_EQ(localfs::unix_time_ms(-1, 0), 0u);
  EXPECT_EQ(localfs::unix_time_seconds(-1), 0u);
  EXPECT_EQ(localfs::perms_text(0754), "rwxr-xr--");
  // Only the nine permission bits are shown. The file type and the set-user-ID bit leave no trace
  // in the text.
  EXPECT_EQ(localfs::perms_text(S_IFDIR | 04000 | 0), "---------");
  EXPECT_EQ(localfs::to_json(localfs::StatRecord{true, 0, 5}), Json::parse(R"({"isDir":true,"size":0,"mtimeMs":5})"));
  EXPECT_EQ(localfs::to_json(localfs::ListingEntry{"a", "/d/a", false, 3, 4, "rw-------"}),
            Json::parse(R"({"name":"a","path":"/d/a","is_dir":false,"size":3,"mtime":4,"perms":"rw-------"})"));
}

TEST(EntryRecords, ListingOrder) {
  auto entry = [](std::string name, bool dir) { return localfs::ListingEntry{name, "/" + name, dir, 0, 0, ""}; };
  // The é is written as its own literal because a hex escape takes in every hex digit after it,
  // and "a" is one.
  std::vector<localfs::ListingEntry> entries = {entry("b.txt", false), entry("Zeta", true), entry("A.txt", false),
                                                entry("a.txt", false), entry("alpha", true), entry("file9", false),
                                                entry("file10", false), entry("_a", false), entry("\xC3\xA9" "a", false),
                                                entry("zz", false)};
  // Folders come first, then names by their lower-case key, byte by byte. So "_a" precedes "a.txt"
  // (0x5F is below 0x61), "file10" precedes "file9" as digits have no numeric meaning, and "éa"
  // follows "zz" because its first byte is 0xC3.
  localfs::sort_listing(entries);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "_a", "A.txt", "a.txt", "b.txt", "file10", "file9", "zz",
                                             "\xC3\xA9" "a"}));
}

TEST(EntryRecords, FullUnicodeLowerCase) {
  struct Case {
    const char* name;
    const char* key;
  };
  // The cases need more than a character-by-character table: a sigma at the end of a word has its
  // own small form, and İ grows into two characters. An ill-formed byte becomes U+FFFD instead of
  // failing the listing.
  for (auto c : {Case{"ABC", "abc"},
                 Case{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},       // ΣΑΣ -> σας
                 Case{"\xC4\xB0", "i\xCC\x87"},                                   // İ -> i + combining dot
                 Case{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                  // Été -> été
                 Case{"a\xFF", "a\xEF\xBF\xBD"}}) {                               // ill-formed byte
    EXPECT_EQ(localfs::listing_key(c.name), c.key) << c.name;
  }
}

// ---- listing ----

TEST(ListLocalDir, EntriesOfARealFolder) {
  TestApp app;
  TempDir dir;
  TempDir outside;
  write_bytes(dir / "b.txt", "12345");
  fs::create_directory(dir / "Zeta");
  fs::create_directory(dir / "alpha");
  write_bytes(dir / "A.txt", "");
  // Modes are set explicitly because those given at creation depend on the umask of whoever runs
  // the tests.
  chmod((dir / "A.txt").c_str(), 0640);
  chmod((dir / "b.txt").c_str(), 0644);
  // Set to 1.999 s, so the mtime of 1 expected below shows that listings cut to whole seconds.
  set_mtime(dir / "b.txt", 1, 999'000'000);
  fs::create_directory_symlink(outside.path(), dir / "link-to-dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // Linux allows names that are not UTF-8, but JSON text does not. The listing replaces the bad
  // byte and still shows the entry.
  write_bytes(dir / "bad\xFFname", "x");

  auto r = app.call("list_local_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> names;
  for (auto& e : *r) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt", "bad\xEF\xBF\xBDname", "dangling",
                                             "link-to-dir"}));
  // Returns a copy of the entry, or null when the name is absent, so a missing entry fails the
  // comparisons below instead of stopping the test.
  auto find = [&](const std::string& name) {
    for (auto& e : *r)
      if (e["name"] == name) return e;
    return Json();
  };
  EXPECT_EQ(find("b.txt"), (Json{{"name", "b.txt"}, {"path", dir / "b.txt"}, {"is_dir", false}, {"size", 5},
                                 {"mtime", 1}, {"perms", "rw-r--r--"}}));
  EXPECT_EQ(find("A.txt")["perms"], "rw-r-----");
  EXPECT_EQ(find("alpha")["is_dir"], true);
  EXPECT_EQ(find("alpha")["size"], 0);
  // A link is described by itself: not a folder, the size of its own text.
  EXPECT_EQ(find("link-to-dir")["is_dir"], false);
  // The size of a link is the length of the target path it stores.
  EXPECT_EQ(find("link-to-dir")["size"], outside.path().string().size());
  EXPECT_EQ(find("link-to-dir")["perms"], "rwxrwxrwx");

  // The folder text is kept as given: no separator doubled.
  auto slash = app.call("list_local_dir", {{"path", dir.path().string() + "/"}});
  ASSERT_TRUE(slash.has_value());
  // Index 0 is "alpha" because the listing is sorted with folders first, whatever order the disk
  // returns.
  EXPECT_EQ((*slash)[0]["path"], dir.path().string() + "/alpha");
}

TEST(ListLocalDir, EmptyMissingFileAndNul) {
  TestApp app;
  TempDir dir;
  fs::create_directory(dir / "empty");
  write_bytes(dir / "file", "x");
  // The fallback is a string rather than an empty value, so a failed call cannot pass for an empty
  // folder.
  EXPECT_EQ(app.call("list_local_dir", {{"path", dir / "empty"}}).value_or(Json("failed")), Json::array());
  EXPECT_EQ(error_of(app.call("list_local_dir", {{"path", ""}})), os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("list_local_dir", {{"path", dir / "missing"}})), os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("list_local_dir", {{"path", dir / "file"}})), os_error(ENOTDIR));
  EXPECT_EQ(error_of(app.call("list_local_dir", {{"path", with_nul(dir.path().string())}})), kNul);
}

// ---- stat, home ----

TEST(LocalStat, FollowsLinks) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "f", "hello");
  set_mtime(dir / "f", 1, 999'000'000);
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(app.call("local_stat", {{"path", dir / "link"}}).value_or(Json()),
            (Json{{"isDir", false}, {"size", 5}, {"mtimeMs", 1999}}));
  auto folder = app.call("local_stat", {{"path", dir / "d"}});
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ((*folder)["isDir"], true);
  // Folders report 0, not the size the file system keeps for them, which varies from one to
  // another.
  EXPECT_EQ((*folder)["size"], 0);
  EXPECT_GT((*folder)["mtimeMs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(error_of(app.call("local_stat", {{"path", dir / "dangling"}})), os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("local_stat", {{"path", with_nul(dir / "f")}})), kNul);

  // One second before 1970 is reported as 0 instead of wrapping to a huge unsigned number.
  set_mtime(dir / "f", -1, 0);
  EXPECT_EQ(app.call("local_stat", {{"path", dir / "f"}}).value_or(Json())["mtimeMs"], 0);
  // A relative path is the process's business: it resolves against its folder.
  auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked and before the temporary folder goes away.
  fs::current_path(dir.path());
  auto relative = app.call("local_stat", {{"path", "f"}});
  fs::current_path(cwd);
  EXPECT_TRUE(relative.has_value()) << relative.error();
}

TEST(LocalHome, HomeVariableThenPasswordDatabase) {
  TestApp app;
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(app.call("local_home").value_or(Json()), Json("/some/home"));
  unsetenv("HOME");
  auto fallback = app.call("local_home");
  // Restored before the assertion, which may leave the test early. If HOME was not set at the
  // start, leaving it unset is already the old state.
  if (saved) setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->get<std::string>().starts_with("/")) << fallback->dump();
}

// ---- mkdir, delete, rename ----

TEST(LocalMkdir, OneFolderOnly) {
  TestApp app;
  TempDir dir;
  EXPECT_TRUE(app.call("local_mkdir", {{"path", dir / "new"}}).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(error_of(app.call("local_mkdir", {{"path", dir / "new"}})), os_error(EEXIST));
  EXPECT_EQ(error_of(app.call("local_mkdir", {{"path", dir / "a/b"}})), os_error(ENOENT));
  // The parent "a" must not appear as a side effect of the failed call: only the last folder of a
  // path is ever made.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(error_of(app.call("local_mkdir", {{"path", with_nul(dir / "x")}})), kNul);
}

TEST(LocalDelete, FilesAndKindMismatch) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "ro", "x");
  // Removing a file needs write permission on its folder, not on the file, so the read-only mode
  // must not stop the deletion further down.
  chmod((dir / "ro").c_str(), 0444);
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "ro", dir / "link");
  // `isDir` states what the caller believes the path to be. If that is no longer true, the call
  // fails and nothing is removed, so a stale listing cannot turn a file deletion into the loss of
  // a folder.
  EXPECT_EQ(error_of(app.call("local_delete", {{"path", dir / "ro"}, {"isDir", true}})), os_error(ENOTDIR));
  EXPECT_EQ(error_of(app.call("local_delete", {{"path", dir / "d"}, {"isDir", false}})), os_error(EISDIR));
  EXPECT_EQ(error_of(app.call("local_delete", {{"path", dir / "link"}, {"isDir", true}})), os_error(ENOTDIR));
  EXPECT_TRUE(app.call("local_delete", {{"path", dir / "link"}, {"isDir", false}}).has_value());
  EXPECT_TRUE(fs::exists(dir / "ro")) << "the link's target stays";
  EXPECT_TRUE(app.call("local_delete", {{"path", dir / "ro"}, {"isDir", false}}).has_value());
  EXPECT_FALSE(fs::exists(dir / "ro"));
  EXPECT_EQ(error_of(app.call("local_delete", {{"path", dir / "ro"}, {"isDir", false}})), os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("local_delete", {{"path", with_nul(dir / "d")}, {"isDir", true}})), kNul);
  // If the path had been cut at its NUL, the call above would have named exactly this folder and
  // deleted it.
  EXPECT_TRUE(fs::exists(dir / "d"));
}

TEST(LocalDelete, TreeNeverLeavesThroughALink) {
  TestApp app;
  TempDir dir;
  TempDir outside;
  write_bytes(outside / "keep.txt", "keep");
  fs::create_directory(outside / "sub");
  write_bytes(outside / "sub/deep.txt", "deep");
  std::string tree = dir / "tree";
  fs::create_directories(tree + "/a/b/c");
  write_bytes(tree + "/a/b/c/f", "x");
  write_bytes(tree + "/ro", "x");
  chmod((tree + "/ro").c_str(), 0444);
  // The walk meets this link inside the tree. Following it would empty the other temporary folder,
  // so it has to be removed as a name like any file.
  fs::create_directory_symlink(outside.path(), tree + "/a/to-outside");
  fs::create_symlink(outside / "keep.txt", tree + "/file-link");
  fs::create_symlink(tree + "/gone", tree + "/dangling");

  ASSERT_TRUE(app.call("local_delete", {{"path", tree}, {"isDir", true}}).has_value());
  // symlink_status looks at the name itself. A plain exists() follows links and would call a
  // dangling one absent even while it is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_bytes(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_bytes(outside / "sub/deep.txt"), "deep");

  // A path that is itself a link to a folder: only the link goes, with or
  // without a trailing separator.
  for (std::string suffix : {"", "/"}) {
    // The second round can create the link again only because the first removed it. With a
    // trailing separator the system resolves the path to the target folder, so the deletion must
    // drop the separator to reach the link itself.
    fs::create_directory_symlink(outside.path(), dir / "dir-link");
    ASSERT_TRUE(app.call("local_delete", {{"path", (dir / "dir-link").string() + suffix}, {"isDir", true}}).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dir-link")));
    EXPECT_EQ(read_bytes(outside / "sub/deep.txt"), "deep");
  }
}

TEST(LocalDelete, StopsAtTheFirstFailure) {
  TempDir dir;
  std::string tree = dir / "tree";
  fs::create_directories(tree + "/locked");
  write_bytes(tree + "/locked/f", "x");
  chmod(dir.path().c_str(), 0777);
  // The temporary folder and the tree are open to anyone, so the only obstacle is the inner
  // folder: without write permission on it, its file cannot be removed.
  chmod(tree.c_str(), 0777);
  chmod((tree + "/locked").c_str(), 0555);
  // Run as an ordinary user because root is not held back by permission bits, and the deletion
  // would then succeed.
  auto out = pelko_test::run_unprivileged([&] {
    auto r = localfs::local_delete(tree, true);
    return r ? std::string("ok") : r.error();
  });
  if (!out) GTEST_SKIP() << "could not run the case as an unprivileged user";
  EXPECT_EQ(*out, os_error(EACCES));
  EXPECT_TRUE(fs::exists(tree + "/locked/f"));
}

// The root folder and the home folder, however spelled, are refused before
// anything is touched. The cases run where nothing can be removed at all, so
// that a fault here fails the test instead of deleting the machine.
TEST(LocalDelete, RefusesTheRootAndTheHomeFolderThemselves) {
  TempDir home;
  write_bytes(home / "keep", "keep");
  fs::create_directory_symlink(home.path(), home / "home-link");
  // The temporary folder becomes the home folder, so the rule is tested without naming the real
  // one.
  pelko_test::ScopedEnv env("HOME", home.path().string());
  const std::string root_text = "\"/\" is the root folder and cannot be deleted.";
  auto out = pelko_test::ForkedChild([&] {
               // The ban has to be in place before the first deletion is tried. Without it the
               // child returns a marker and touches nothing, and the test is skipped.
               if (!pelko_test::forbid_removals()) return std::string("no filter");
               std::string s;
               const std::string h = home.path().string();
               // The first three spell the root folder and the next two the home folder. The last
               // goes through a link inside the home folder that leads back to it.
               for (const std::string& path : std::vector<std::string>{"/", "//", "/tmp/..", h, h + "/.", h + "/home-link/"}) {
                 auto r = localfs::local_delete(path, true);
                 s += (r ? "ok" : r.error()) + "\n";
               }
               return s;
             }).wait();
  ASSERT_TRUE(out);
  if (*out == "no filter") GTEST_SKIP() << "the kernel refuses the system-call filter that guards this case";
  const std::string home_text = " is your home folder and cannot be deleted.\n";
  // Every spelling of the root gives the same text, while the home text repeats the path as it was
  // given. The link is not refused by name: EPERM comes from the ban, which shows that its removal
  // was attempted.
  EXPECT_EQ(*out, root_text + "\n" + root_text + "\n" + root_text + "\n" + home.path().string() + home_text +
                      home.path().string() + "/." + home_text + os_error(EPERM) + "\n")
      << "a link to the home folder is only a link, removed itself";
  EXPECT_EQ(read_bytes(home / "keep"), "keep");
}

// A chain of folders far deeper than the descriptors the process may hold
// (and than a recursion could go): deleted whole, with a handful of
// descriptors.
TEST(LocalDelete, DeepTreesAreDeletedWhole) {
  constexpr int kDepth = 10000;
  TempDir dir;
  {
    int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    // Built step by step from open descriptors, because the full path of 10000 levels is about
    // 20000 characters, well beyond the 4096 that Linux accepts in one path. Each parent is closed
    // once its child is open, so the setup never holds more than two folders.
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdirat(at, "d", 0700), 0) << i;
      // Leaves a file at every thousandth level, ten in all, so some folders hold something
      // besides the next level.
      if (i % 1000 == 0) close(::openat(at, "f", O_WRONLY | O_CREAT, 0600));
      int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
      close(at);
      ASSERT_GE(next, 0) << i;
      at = next;
    }
    close(at);
  }
  auto out = pelko_test::ForkedChild([&] {
               // At most 32 descriptors may be open, the standard ones included, so holding one
               // per level would fail after a few dozen. The limit is set in the child and leaves
               // the test process as it was.
               rlimit few{32, 32};
               setrlimit(RLIMIT_NOFILE, &few);
               auto r = localfs::local_delete(dir / "d", true);
               return r ? std::string("ok") : r.error();
             }).wait();
  EXPECT_EQ(out, "ok");
  EXPECT_FALSE(fs::exists(dir / "d"));
}

// A file system mounted inside the tree (and a bind mount of a folder from
// elsewhere on the same one) is left in place with everything in it; the rest
// of the tree goes, and the text names what stayed.
TEST(LocalDelete, StaysOnTheFileSystemWhereItStarted) {
  TempDir dir, outside;
  write_bytes(outside / "keep", "keep");
  const std::string tree = dir / "tree";
  for (const char* folder : {"/a/tmpfs", "/b/bound", "/c"}) fs::create_directories(tree + folder);
  write_bytes(tree + "/c/gone", "x");
  auto out = pelko_test::ForkedChild([&] {
               // A mount namespace of the child's own: its mounts vanish with it.
               if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", (tree + "/a/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0 ||
                   mount(outside.path().c_str(), (tree + "/b/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
                 return std::string("no mount: ") + strerror(errno);
               // Written after mounting, so the file lives on the mounted file system and not in
               // the folder beneath it.
               write_bytes(tree + "/a/tmpfs/on-tmpfs", "kept");
               auto r = localfs::local_delete(tree, true);
               std::string s = r ? std::string("ok") : r.error();
               // The contents are read inside the child, since its mounts cannot be seen from the
               // parent.
               s += "|" + read_bytes(tree + "/a/tmpfs/on-tmpfs") + "|" + read_bytes(tree + "/b/bound/keep");
               return s;
             }).wait();
  ASSERT_TRUE(out);
  if (out->starts_with("no mount")) GTEST_SKIP() << "mounting is not permitted here: " << *out;
  // The order in which a folder's entries are read is not fixed, so either mount may be the one
  // named. The rest of the text must be exact, and both files must still hold their contents.
  const bool tmpfs_first = out->starts_with(tree + "/a/");
  EXPECT_EQ(*out, (tmpfs_first ? tree + "/a/tmpfs" : tree + "/b/bound") +
                      " is on another file system and was not deleted|kept|keep");
  EXPECT_EQ(read_bytes(outside / "keep"), "keep");
  EXPECT_FALSE(fs::exists(tree + "/c"));
  // The parent sees the empty folders that served as mount points. They stay because a folder in
  // use as a mount point was not deleted, while "/c" beside them is gone.
  EXPECT_TRUE(fs::is_directory(tree + "/a/tmpfs") && fs::is_directory(tree + "/b/bound"));
}

TEST(LocalRename, ReplacesFilesNeverFoldersAndNeverCopiesAcrossFileSystems) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "a", "new");
  write_bytes(dir / "b", "old");
  ASSERT_TRUE(app.call("local_rename", {{"from", dir / "a"}, {"to", dir / "b"}}).has_value());
  EXPECT_EQ(read_bytes(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(error_of(app.call("local_rename", {{"from", dir / "a"}, {"to", dir / "c"}})), os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("local_rename", {{"from", with_nul(dir / "b")}, {"to", dir / "c"}})), kNul);
  EXPECT_EQ(error_of(app.call("local_rename", {{"from", dir / "b"}, {"to", with_nul(dir / "c")}})), kNul);

  // A folder at `to`, empty or not, is never replaced, whatever moves onto
  // it; a link to a folder is a name like a file's and is replaced itself.
  fs::create_directories(dir / "full/inside");
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "src");
  write_bytes(dir / "src/f", "mine");
  // Plain rename() would let a folder replace an empty folder, and would answer differently for a
  // full one or for a file. Here all four pairs give the same EEXIST.
  for (const char* from : {"src", "b"}) {
    for (const char* onto : {"empty", "full"}) {
      EXPECT_EQ(error_of(app.call("local_rename", {{"from", dir / from}, {"to", dir / onto}})), os_error(EEXIST))
          << from << " onto " << onto;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "empty") && fs::is_directory(dir / "full/inside"));
  EXPECT_EQ(read_bytes(dir / "src/f"), "mine");
  EXPECT_EQ(read_bytes(dir / "b"), "new");
  // The other way round, the system's own answer stands: a folder cannot take the place of a file.
  EXPECT_EQ(error_of(app.call("local_rename", {{"from", dir / "src"}, {"to", dir / "b"}})), os_error(ENOTDIR));
  fs::create_directory_symlink(dir / "full", dir / "to-full");
  ASSERT_TRUE(app.call("local_rename", {{"from", dir / "b"}, {"to", dir / "to-full"}}).has_value());
  EXPECT_EQ(read_bytes(dir / "to-full"), "new");
  // The name now belongs to the moved file. Had the link been followed, the file would have landed
  // in "full" or been refused.
  EXPECT_FALSE(fs::is_symlink(dir / "to-full"));
  EXPECT_TRUE(fs::is_directory(dir / "full/inside"));

  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  TempDir shm("/dev/shm");
  TempDir disk(fs::current_path());  // the build folder: on disk, not a tmpfs
  write_bytes(disk / "f", "data");
  auto r = app.call("local_rename", {{"from", disk / "f"}, {"to", shm / "f"}});
  // Success means that both folders are on one file system, so there is no boundary to test here.
  if (r.has_value()) GTEST_SKIP() << "/dev/shm and the build folder share a file system";
  EXPECT_EQ(r.error(), os_error(EXDEV));
  // A move across file systems would need a copy followed by a deletion. The call refuses instead,
  // and neither side changes.
  EXPECT_EQ(read_bytes(disk / "f"), "data");
  EXPECT_FALSE(fs::exists(shm / "f"));
}

// ---- write, chmod ----

TEST(LocalWriteText, WritesExactBytesAndKeepsTheFile) {
  TestApp app;
  TempDir dir;
  std::string f = dir / "f.txt";
  ASSERT_TRUE(app.call("local_write_text", {{"path", f}, {"contents", "line\r\nzw\xC3\xA9i"}}).has_value());
  EXPECT_EQ(read_bytes(f), "line\r\nzw\xC3\xA9i");

  // An unusual mode, so the check below would notice a file made anew with default permissions.
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(app.call("local_write_text", {{"path", f}, {"contents", ""}}).has_value());
  EXPECT_EQ(read_bytes(f), "");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a link: the target is written, the link stays a link.
  fs::create_symlink(f, dir / "link");
  ASSERT_TRUE(app.call("local_write_text", {{"path", dir / "link"}, {"contents", "via link"}}).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_bytes(f), "via link");

  // A file with two names: both see the new content.
  fs::create_hard_link(f, dir / "second");
  // Renaming a new file over this name would leave the second name with the old content, so the
  // write has to reach the same file.
  ASSERT_TRUE(app.call("local_write_text", {{"path", f}, {"contents", "both"}}).has_value());
  EXPECT_EQ(read_bytes(dir / "second"), "both");

  // A FIFO nobody reads from is refused at once rather than hanging.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // ENXIO is the system's answer to a non-blocking open for writing on a FIFO without a reader; a
  // blocking open would wait for one.
  EXPECT_EQ(error_of(app.call("local_write_text", {{"path", dir / "fifo"}, {"contents", "x"}})), os_error(ENXIO));
  EXPECT_EQ(error_of(app.call("local_write_text", {{"path", dir / "missing/f"}, {"contents", "x"}})),
            os_error(ENOENT));
  EXPECT_EQ(error_of(app.call("local_write_text", {{"path", with_nul(f)}, {"contents", "x"}})), kNul);
  // No temporary file is left beside the targets.
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelko")) << e.path();
}

TEST(LocalWriteText, FailedWriteLeavesTheOldContentWhole) {
  TempDir dir;
  std::string f = dir / "f.txt";
  write_bytes(f, "original");
  pelko_test::give_to_unprivileged(dir.path());
  // The file-size limit makes the write fail part way, in a child process.
  auto out = pelko_test::run_unprivileged([&] {
    // By default this signal ends the process when the limit is hit. Ignored, it leaves the write
    // to fail with EFBIG, which can then be reported.
    signal(SIGXFSZ, SIG_IGN);
    // 16 bytes hold the 8 of "original" but not the 1000 to be written, so the failure comes after
    // some data could already have gone out.
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = localfs::local_write_text(f, std::string(1000, 'x'));
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, os_error(EFBIG));
  EXPECT_EQ(read_bytes(f), "original");
  // The one entry left is the file itself: a failed write must clear away any helper file it made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LocalWriteText, ReadOnlyFileIsRefused) {
  TempDir dir;
  std::string f = dir / "ro.txt";
  write_bytes(f, "keep");
  // The folder is writable for everyone, so swapping in a new file would be possible. The refusal
  // must therefore come from the mode of the file.
  chmod(dir.path().c_str(), 0777);
  chmod(f.c_str(), 0444);
  auto out = pelko_test::run_unprivileged([&] {
    auto r = localfs::local_write_text(f, "changed");
    return r ? std::string("ok") : r.error();
  });
  if (!out) GTEST_SKIP() << "could not run the case as an unprivileged user";
  EXPECT_EQ(*out, os_error(EACCES));
  EXPECT_EQ(read_bytes(f), "keep");
}

TEST(LocalChmod, ChangesTheModeBits) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "f", "x");
  ASSERT_TRUE(app.call("local_chmod", {{"path", dir / "f"}, {"mode", 0600u}}).has_value());
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(app.call("local_chmod", {{"path", dir / "missing"}, {"mode", 0600u}})), os_error(ENOENT));
  // The missing argument is reported by the command layer before any file is touched, naming both
  // the argument and the command.
  EXPECT_EQ(error_of(app.call("local_chmod", {{"path", dir / "f"}})),
            "invalid args `mode` for command `local_chmod`: command local_chmod missing required key mode");
  EXPECT_EQ(error_of(app.call("local_chmod", {{"path", with_nul(dir / "f")}, {"mode", 0777u}})), kNul);
}

// ---- text preview ----

TEST(LocalReadText, LimitsAndRepair) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "20", "0123456789abcdefghij");
  write_bytes(dir / "5", "01234");
  // é takes two bytes, so a limit of 3 cuts it in half. The lone first byte becomes U+FFFD, which
  // makes the text 5 bytes long: `maxBytes` limits what is read, not what is returned.
  write_bytes(dir / "cut", "ab\xC3\xA9");
  // The sized string carries the NUL along. A byte order mark and a NUL pass through unchanged,
  // and the two ill-formed sequences each become one U+FFFD.
  write_bytes(dir / "mixed", std::string("\xEF\xBB\xBFok\0\xFF\xE2\x82", 8) + "z");
  write_bytes(dir / "big", std::string(localfs::kPreviewLimitBytes + 10, 'a'));
  struct Case {
    const char* name;
    std::uint64_t max;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"20", 0, ""},
           {"20", 10, "0123456789"},
           {"5", 10, "01234"},
           {"cut", 3, "ab\xEF\xBF\xBD"},
           {"mixed", 100, std::string("\xEF\xBB\xBFok\0\xEF\xBF\xBD\xEF\xBF\xBDz", 13)},
       }) {
    auto r = app.call("local_read_text", {{"path", dir / c.name}, {"maxBytes", c.max}});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), c.text) << c.name << " " << c.max;
  }
  auto big = app.call("local_read_text", {{"path", dir / "big"}, {"maxBytes", 1'000'000'000'000ull}});
  ASSERT_TRUE(big.has_value());
  // The caller's number can lower the limit but not raise it: ten bytes of the file are left out
  // even though far more was asked for.
  EXPECT_EQ(big->get<std::string>().size(), localfs::kPreviewLimitBytes);
}

TEST(LocalReadText, OnlyRegularFiles) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "f", "target text");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // `max` is a Json so that the last two calls can pass a negative number and a fraction, which an
  // unsigned parameter would change before the command saw them.
  auto call = [&](const std::string& path, Json max = 100u) {
    return app.call("local_read_text", {{"path", path}, {"maxBytes", max}});
  };
  EXPECT_EQ(call(dir / "link").value_or(Json()), Json("target text"));
  EXPECT_EQ(error_of(call(dir.path().string())), kOnlyRegular);
  EXPECT_EQ(error_of(call(dir / "fifo")), kOnlyRegular);
  EXPECT_EQ(error_of(call(dir / "dangling")), os_error(ENOENT));
  // With a limit of 0 there is nothing to read, yet the file is still opened, so a missing one is
  // an error and not an empty text.
  EXPECT_EQ(error_of(call(dir / "missing", 0u)), os_error(ENOENT));
  EXPECT_EQ(error_of(call(with_nul(dir / "f"))), kNul);
  EXPECT_EQ(error_of(call(dir / "f", -1)),
            "invalid args `maxBytes` for command `local_read_text`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(call(dir / "f", 1.5)),
            "invalid args `maxBytes` for command `local_read_text`: invalid type: floating point `1.5`, expected u64");
}

// A save's read-back: the digest of the bytes on disk, never their text.
TEST(LocalFileDigest, HashesTheBytesOnDisk) {
  TestApp app;
  TempDir dir;
  write_bytes(dir / "abc", "abc");
  // The preview would turn this byte into U+FFFD; a digest of the repaired text would no longer
  // tell whether the saved bytes are on disk.
  write_bytes(dir / "bad", "ab\xFF");  // hashed as it is, not repaired
  write_bytes(dir / "big", std::string(localfs::kPreviewLimitBytes + 10, 'a'));
  fs::create_symlink(dir / "abc", dir / "link");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::uint64_t max;
    std::string sha256;
    bool truncated;
  };
  // `truncated` says that bytes were left out, not that the limit was reached: 3 bytes with a
  // limit of 3 are complete, and the same 3 with a limit of 2 are not. The digest then covers just
  // the part that was read.
  for (const auto& c : std::vector<Case>{
           {"abc", 100, abc, false},
           {"link", 3, abc, false},
           {"abc", 2, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603", true},  // "ab"
           {"bad", 100, "2a40b10d4bc66af94cac46438fc1c5d9e11fda03dac8f86304ea8604a3eae1fa", false},
       }) {
    auto r = app.call("local_file_digest", {{"path", dir / c.name}, {"maxBytes", c.max}});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["sha256"], c.sha256) << c.name << " " << c.max;
    EXPECT_EQ((*r)["truncated"], c.truncated) << c.name << " " << c.max;
    EXPECT_GT((*r)["mtimeMs"].get<std::uint64_t>(), 0u) << c.name;
  }
  // The time and size are those of the file the bytes came from.
  auto abc_stat = app.call("local_stat", {{"path", dir / "abc"}});
  auto abc_digest = app.call("local_file_digest", {{"path", dir / "abc"}, {"maxBytes", 100u}});
  ASSERT_TRUE(abc_stat.has_value() && abc_digest.has_value());
  // Both commands report the time in milliseconds in the same way, so a caller can compare them to
  // see whether the file has changed since.
  EXPECT_EQ((*abc_digest)["mtimeMs"], (*abc_stat)["mtimeMs"]);
  EXPECT_EQ((*abc_digest)["size"], 3u);
  // Never past the preview limit, whatever the caller asks.
  auto big = app.call("local_file_digest", {{"path", dir / "big"}, {"maxBytes", 1'000'000'000'000ull}});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)["truncated"], true);
  // The size is that of the whole file even when the digest covers only its beginning.
  EXPECT_EQ((*big)["size"], localfs::kPreviewLimitBytes + 10);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(app.call("local_file_digest", {{"path", dir / "fifo"}, {"maxBytes", 10u}})), kOnlyRegular);
  EXPECT_EQ(error_of(app.call("local_file_digest", {{"path", dir.path().string()}, {"maxBytes", 10u}})), kOnlyRegular);
  EXPECT_EQ(error_of(app.call("local_file_digest", {{"path", dir / "missing"}, {"maxBytes", 10u}})), os_error(ENOENT));
}

TEST(LocalReadText, UnreadableFileGivesTheSystemText) {
  TempDir dir;
  std::string f = dir / "secret";
  write_bytes(f, "x");
  chmod(dir.path().c_str(), 0777);
  // Only the owner may read the file, while the open folder lets the other user reach it, so
  // EACCES comes from opening the file and not from the path to it.
  chmod(f.c_str(), 0600);
  auto out = pelko_test::run_unprivileged([&] {
    auto r = localfs::local_read_text(f, 10);
    return r ? std::string("ok") : r.error();
  });
  if (!out) GTEST_SKIP() << "could not run the case as an unprivileged user";
  EXPECT_EQ(*out, os_error(EACCES));
}

}  // namespace
