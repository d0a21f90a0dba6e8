// Private storage and the replace sequence on real files: links, hard links
// and FIFOs made by the test, permission cases as an unprivileged user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/private_file.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"

using namespace pelko_lib;
using namespace pelko_lib::platform;
using pelko_test::TempDir;
namespace fs = std::filesystem;

namespace {

// These overloads turn each result type into one string, "ok" or the error text, so a single
// comparison checks both the outcome and the wording.
std::string error_of(const OsResult<UniqueFd>& r) { return r ? std::string("ok") : r.error().text; }
std::string error_of(const OsResult<void>& r) { return r ? std::string("ok") : r.error().text; }
std::string error_of(const ReplaceResult& r) { return r ? std::string("ok") : r.error().text(); }

// Creation is exclusive: a name that already exists in any form is an error, and the new file has
// mode 0600 from the start.
TEST(PrivateFile, CreateMakesAnEmptyOwnerOnlyFileAndNeverReplaces) {
  TempDir dir;
  auto fd = private_create_file(dir / "a");
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(pelko_test::mode_of(dir / "a"), 0600u);
  ASSERT_TRUE(write_all(fd->get(), "abc"));

  pelko_test::write_bytes(dir / "taken", "old");
  // The link points at nothing. A create that followed it would make "elsewhere", which is why its
  // absence is checked below.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(error_of(private_create_file(dir / "taken")), "File exists (os error 17)");
  EXPECT_EQ(error_of(private_create_file(dir / "link")), "File exists (os error 17)");
  EXPECT_EQ(pelko_test::read_bytes(dir / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // The explicit length 4 keeps the NUL inside the string; built from the literal alone it would
  // end at "/x" and name an ordinary path.
  EXPECT_EQ(error_of(private_create_file(dir.path().string() + std::string("/x\0y", 4))), "NUL in private path");
  EXPECT_EQ(error_of(private_create_file(dir / "missing" / "a")), "No such file or directory (os error 2)");
}

// One row of the table: which object to open, what the caller expects it to be, and the exact text
// that error_of must give.
struct OpenCase {
  const char* name;
  Expect kind;
  const char* error;  // "ok" when the open succeeds
};

class OpenExisting : public ::testing::TestWithParam<OpenCase> {};

// Each case opens the object named `name` in a folder holding one of every kind.
TEST_P(OpenExisting, RefusesWhatCouldLeakOrRedirect) {
  // The modes are set explicitly after each creation, so they don't depend on the umask and any
  // tightening by the open shows as a change from 0644 or 0755.
  TempDir dir;
  pelko_test::write_bytes(dir / "file", "data");
  fs::permissions(dir / "file", fs::perms(0644));
  pelko_test::write_bytes(dir / "target", "secret");
  fs::permissions(dir / "target", fs::perms(0644));
  fs::create_symlink(dir / "target", dir / "link");
  pelko_test::write_bytes(dir / "linked", "two names");
  fs::permissions(dir / "linked", fs::perms(0644));
  fs::create_hard_link(dir / "linked", dir / "linked2");
  fs::create_directory(dir / "folder");
  fs::permissions(dir / "folder", fs::perms(0755));
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  // Nobody opens the other end of this FIFO, so a plain blocking open for reading would hang here
  // instead of returning the refusal.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

  const OpenCase& c = GetParam();
  const fs::path path = dir / c.name;
  const unsigned before = pelko_test::mode_of(path);
  // A successful open has a side effect: it tightens the object to 0600 or 0700. The checks below
  // hold it to doing so only for an object it accepts.
  auto fd = open_private_existing(path, c.kind);
  EXPECT_EQ(error_of(fd), c.error);
  if (fd) {
    EXPECT_EQ(pelko_test::mode_of(path), c.kind == Expect::File ? 0600u : 0700u) << "re-protected on open";
  } else {
    EXPECT_EQ(pelko_test::mode_of(path), before) << "nothing changed on a refused object";
  }
  // A link's target is never touched.
  EXPECT_EQ(pelko_test::mode_of(dir / "target"), 0644u);
  // The whole && expression is the condition of the ?:, so 0700 is expected only when the folder
  // was opened as a folder. Opening it with Expect::File is refused and leaves 0755, as does going
  // through folder-link.
  EXPECT_EQ(pelko_test::mode_of(dir / "folder"), c.name == std::string("folder") && fd ? 0700u : 0755u);
}

// "file" and "folder" each appear with both kinds, so the same object passes or fails by what the
// caller expected. "linked" is a regular file and is refused only because it has a second name.
// "missing" keeps the system's own text, so callers can tell absence from refusal.
INSTANTIATE_TEST_SUITE_P(
    PrivateFile, OpenExisting,
    ::testing::Values(OpenCase{"file", Expect::File, "ok"}, OpenCase{"folder", Expect::Folder, "ok"},
                      OpenCase{"link", Expect::File, "Unsafe private storage path"},
                      OpenCase{"linked", Expect::File, "Unsafe private storage path"},
                      OpenCase{"folder", Expect::File, "Unsafe private storage path"},
                      OpenCase{"file", Expect::Folder, "Unsafe private storage path"},
                      OpenCase{"folder-link", Expect::Folder, "Unsafe private storage path"},
                      OpenCase{"fifo", Expect::File, "Unsafe private storage path"},
                      OpenCase{"missing", Expect::File, "No such file or directory (os error 2)"}));

TEST(PrivateFile, OpenedFileReadsWholeAndMissingIsTellable) {
  TempDir dir;
  // At 300000 bytes the content is far larger than a small read buffer, so a read_all that stopped
  // after one short read would fail the comparison.
  std::string big(300000, 'x');
  pelko_test::write_bytes(dir / "f", big);
  auto fd = open_private_existing(dir / "f", Expect::File);
  ASSERT_TRUE(fd);
  auto bytes = read_all(fd->get());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, big);

  // missing() lets a caller treat an absent file as a normal state. The folder opened as a file
  // below does exist, so its refusal must not be mistaken for absence.
  auto missing = open_private_existing(dir / "none", Expect::File);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  auto unsafe = open_private_existing(dir.path(), Expect::File);
  ASSERT_FALSE(unsafe);
  EXPECT_FALSE(unsafe.error().missing());
}

// The call can be repeated on a folder that already exists: it then tightens the mode instead of
// failing.
TEST(PrivateFile, EnsureFolderCreatesOrReprotects) {
  TempDir dir;
  auto made = ensure_private_folder(dir / "rec");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(pelko_test::mode_of(dir / "rec"), 0700u);
  // A file created inside is private by itself.
  ASSERT_TRUE(private_create_file(dir / "rec" / "a"));
  EXPECT_EQ(pelko_test::mode_of(dir / "rec" / "a"), 0600u);

  fs::create_directory(dir / "open");
  // Set separately, because the umask would normally take bits away from the mode given at
  // creation.
  fs::permissions(dir / "open", fs::perms(0777));
  ASSERT_TRUE(ensure_private_folder(dir / "open"));
  EXPECT_EQ(pelko_test::mode_of(dir / "open"), 0700u);

  // The link leads to the folder that was accepted just above, so the refusal comes from the link
  // itself and not from what lies behind it.
  fs::create_directory_symlink(dir / "open", dir / "sneaky");
  EXPECT_EQ(error_of(ensure_private_folder(dir / "sneaky")), "Unsafe private storage path");
  pelko_test::write_bytes(dir / "plain", "");
  EXPECT_EQ(error_of(ensure_private_folder(dir / "plain")), "Unsafe private storage path");
}

// The caller picks the temporary name and passes it in, so the test can check afterwards that
// exactly this path is gone.
TEST(PrivateFile, WriteReplacesAtomicallyAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "doc.json";
  pelko_test::write_bytes(target, "old");
  fs::permissions(target, fs::perms(0644));
  // The temporary lies beside the target because a rename cannot cross file systems. Two calls for
  // one target give different names, so two writers don't share a temporary.
  const fs::path temp = private_temp_path(target);
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_TRUE(temp.filename().string().starts_with("doc.json.")) << temp;
  EXPECT_TRUE(temp.filename().string().ends_with(".tmp")) << temp;
  EXPECT_NE(temp, private_temp_path(target));

  ASSERT_TRUE(write_private_file(target, temp, "new"));
  EXPECT_EQ(pelko_test::read_bytes(target), "new");
  // The target had 0644 before. It ends with 0600 because the new private file takes its place,
  // rather than the old file being rewritten.
  EXPECT_EQ(pelko_test::mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  // A link in the target's place is replaced itself; what it pointed at stays.
  pelko_test::write_bytes(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "linked.json");
  ASSERT_TRUE(write_private_file(dir / "linked.json", private_temp_path(dir / "linked.json"), "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(pelko_test::read_bytes(dir / "linked.json"), "mine");
  EXPECT_EQ(pelko_test::read_bytes(dir / "victim"), "keep");
}

// Every failure before the rename has to leave the target as it was, and only a temporary that
// this write created may be removed.
TEST(PrivateFile, FailedWriteLeavesTargetAndRemovesTemporary) {
  TempDir dir;
  // The rename fails: a folder with content stands in the target's place.
  fs::create_directories(dir / "busy" / "inside");
  const fs::path temp = private_temp_path(dir / "busy");
  auto r = write_private_file(dir / "busy", temp, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
  // replaced tells the caller which content is in place after an error: false means the old one
  // still stands.
  EXPECT_FALSE(r.error().replaced);
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_FALSE(fs::exists(temp));

  // A temporary name that is taken is not ours to remove.
  pelko_test::write_bytes(dir / "t", "other's");
  pelko_test::write_bytes(dir / "doc", "old");
  // The temporary is created exclusively, so a taken name stops the write before anything is
  // changed. Cleaning up by name alone at this point would delete the other file.
  EXPECT_EQ(error_of(write_private_file(dir / "doc", dir / "t", "x")), "File exists (os error 17)");
  EXPECT_EQ(pelko_test::read_bytes(dir / "t"), "other's");
  EXPECT_EQ(pelko_test::read_bytes(dir / "doc"), "old");

  // Here the NUL is the last byte of the temporary's path and the target is valid, so both paths
  // have to be checked.
  EXPECT_EQ(error_of(write_private_file(dir / "doc", dir.path().string() + std::string("/t\0", 3), "x")),
            "NUL in private path");
}

TEST(PrivateFile, WriteThatRunsOutOfSpaceLeavesTheOldFile) {
  TempDir dir;
  pelko_test::write_bytes(dir / "doc", "old");
  // The write below runs as the unprivileged user, who must be able to create the temporary in
  // this folder.
  pelko_test::give_to_unprivileged(dir.path());
  // A file-size limit makes the write fail half-way, as a full disk would.
  auto out = pelko_test::run_unprivileged([&] {
    // By default SIGXFSZ kills the process that exceeds the limit. With the signal ignored, the
    // write returns error 27 and the cleanup code gets to run.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 10 bytes and the content 1000, so the temporary can be created and begun but
    // not completed.
    rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    return error_of(write_private_file(dir / "doc", dir / "doc.1.tmp", std::string(1000, 'x')));
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "File too large (os error 27)");
  EXPECT_EQ(pelko_test::read_bytes(dir / "doc"), "old");
  EXPECT_FALSE(fs::exists(dir / "doc.1.tmp"));
}

// Covers both ways in: opening a file that belongs to someone else, and creating a temporary in a
// folder without write permission.
TEST(PrivateFile, AnotherUsersFileOrFolderIsRefusedWithTheSystemsText) {
  TempDir dir;
  pelko_test::write_bytes(dir / "root-only", "x");
  fs::permissions(dir / "root-only", fs::perms(0600));
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms(0555));
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own files that the unprivileged user cannot open";
  }
  pelko_test::give_to_unprivileged(dir / "locked");
  // Without a write bit even the folder's owner cannot create the temporary there. Root is exempt
  // from this check, which is why the calls run unprivileged.
  fs::permissions(dir / "locked", fs::perms(0555));
  auto out = pelko_test::run_unprivileged([&] {
    std::string s = error_of(open_private_existing(dir / "root-only", Expect::File));
    // The callback returns one string, so both outcomes are joined with "|" and compared together.
    s += "|" + error_of(write_private_file(dir / "locked" / "doc", dir / "locked" / "doc.2.tmp", "x"));
    return s;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Permission denied (os error 13)|Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir / "locked" / "doc.2.tmp"));
}

// Unlike write_private_file, this function writes into the existing file, so its mode, its links
// and its other names survive.
TEST(FileIo, WriteContentsKeepsModeAndLinks) {
  TempDir dir;
  pelko_test::write_bytes(dir / "script", "old");
  fs::permissions(dir / "script", fs::perms(0751));
  ASSERT_TRUE(write_file_contents(dir / "script", "new"));
  EXPECT_EQ(pelko_test::read_bytes(dir / "script"), "new");
  EXPECT_EQ(pelko_test::mode_of(dir / "script"), 0751u);

  // Through a link, the link's target gets the bytes and the link stays.
  pelko_test::write_bytes(dir / "real", "old");
  fs::create_symlink(dir / "real", dir / "alias");
  ASSERT_TRUE(write_file_contents(dir / "alias", "via link"));
  EXPECT_TRUE(fs::is_symlink(dir / "alias"));
  EXPECT_EQ(pelko_test::read_bytes(dir / "real"), "via link");

  // Both names of a hard-linked file keep seeing the same content.
  fs::create_hard_link(dir / "real", dir / "twin");
  ASSERT_TRUE(write_file_contents(dir / "twin", "shared"));
  EXPECT_EQ(pelko_test::read_bytes(dir / "real"), "shared");

  ASSERT_TRUE(write_file_contents(dir / "fresh", "made"));
  EXPECT_EQ(pelko_test::read_bytes(dir / "fresh"), "made");
  // The five entries are script, real, alias, twin and fresh; a leftover temporary would make six.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
  EXPECT_EQ(error_of(write_file_contents(dir.path().string() + std::string("/a\0b", 4), "x")),
            "strings passed to WinAPI cannot contain NULs");
}

// replace_file takes the final mode from its caller and picks its temporary name itself, so names
// already in the folder must not get in its way.
TEST(FileIo, ReplaceFileWritesExactModeThroughATemporaryFileOfItsOwn) {
  TempDir dir;
  // Whatever else lies beside the target (another writer's temporary file,
  // one an interrupted write left, a link) is not this write's to touch.
  pelko_test::write_bytes(dir / "hosts.json.tmp", "left by an older version");
  pelko_test::write_bytes(dir / "hosts.json.123.tmp", "another writer's, half-written");
  pelko_test::write_bytes(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "hosts.json.7.tmp");
  // With this umask a file created with 0640 would end up as 0600, so the 0640 checked below has
  // to be set explicitly. The umask belongs to the whole process and is changed again right after
  // the call.
  umask(077);
  ASSERT_TRUE(replace_file(dir / "hosts.json", "[]", 0640));
  umask(022);
  EXPECT_EQ(pelko_test::read_bytes(dir / "hosts.json"), "[]");
  EXPECT_EQ(pelko_test::mode_of(dir / "hosts.json"), 0640u);
  // The second call finds an existing target: both the content and the mode, 0640 before, have to
  // change.
  ASSERT_TRUE(replace_file(dir / "hosts.json", "[1]", 0600));
  EXPECT_EQ(pelko_test::read_bytes(dir / "hosts.json"), "[1]");
  EXPECT_EQ(pelko_test::read_bytes(dir / "hosts.json.tmp"), "left by an older version");
  EXPECT_EQ(pelko_test::read_bytes(dir / "hosts.json.123.tmp"), "another writer's, half-written");
  EXPECT_EQ(pelko_test::read_bytes(dir / "victim"), "keep");
  // The five are hosts.json, the three neighbours ending in .tmp, and victim.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5) << "no temporary left";

  const fs::path a = unique_temp_path(dir / "doc"), b = unique_temp_path(dir / "doc");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  const std::string name = a.filename().string();
  ASSERT_TRUE(name.starts_with("doc.") && name.ends_with(".tmp")) << name;
  // Cuts "doc." and ".tmp", four characters each: "doc.42.tmp" has 10 characters, so 2 are taken
  // from position 4, giving "42". Twenty digits are enough for the largest unsigned 64-bit number.
  const std::string n = name.substr(4, name.size() - 8);
  EXPECT_TRUE(!n.empty() && n.size() <= 20 && n.find_first_not_of("0123456789") == std::string::npos) << name;
}

// A folder flush that fails after the rename: the new content is in place,
// and the failure says so rather than that the save failed.
TEST(PrivateFile, AFolderFlushFailingAfterTheRenameIsReportedAsSuch) {
  TempDir dir;
  pelko_test::write_bytes(dir / "doc.json", "old");
  // A system-call filter cannot be taken off a process again, so it is installed in a forked child
  // and the other tests keep working flushes.
  auto out = pelko_test::ForkedChild([&] {
               if (!pelko_test::fail_folder_flushes()) return std::string("no filter");
               auto r = write_private_file(dir / "doc.json", private_temp_path(dir / "doc.json"), "new");
               // On failure the flag is added to the text, so the child's single string shows both
               // the wording and whether the new content is in place.
               return error_of(r) + (r ? "" : r.error().replaced ? "|replaced" : "|not replaced");
             }).wait();
  ASSERT_TRUE(out);
  if (*out == "no filter") GTEST_SKIP() << "the kernel refuses the system-call filter that fails folder flushes";
  EXPECT_EQ(*out, "doc.json was saved, but flushing its folder to the disk failed: Input/output error (os error 5)|replaced");
  EXPECT_EQ(pelko_test::read_bytes(dir / "doc.json"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

}  // namespace
