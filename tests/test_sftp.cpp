// SFTP connections, browsing, file operations and remote text through the
// bridge, against a real OpenSSH server (internal-sftp) logged in as the
// non-root test user, with OpenSSH's own sftp and ssh clients as the oracle
// for what is on the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "sessions/app_state.h"
#include "sftp/sftp_connection.h"
#include "shell/process_end.h"
#include "support/sftp_test.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSuch = "no such sftp session";
constexpr const char* kNulPath = "[-34] path provided contains a 0 byte";
constexpr const char* kLongPath = "Remote path is too long: 100000 bytes, at most 16000 fit an SFTP request";
constexpr const char* kMissing = "[SFTP(2)] No such file";
constexpr const char* kFailure = "[SFTP(4)] Failure";
constexpr const char* kDenied = "[SFTP(3)] Permission denied";
constexpr const char* kOnlyRegular = "Only regular files can be previewed.";

// ---- connections ----

TEST_F(SftpTest, IdsRetainAndDisconnect) {
  const auto first = connect();
  EXPECT_EQ(first, 1u);  // nothing took an id before it in this application
  EXPECT_EQ(outcome("sftp_editor_retain", {{"id", 99}}), kNoSuch);
  const auto second = call("sftp_editor_retain", {{"id", first}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2u);  // the refused retain took no id

  EXPECT_EQ(call("sftp_disconnect", {{"id", first}}), Result<Json>(Json()));
  EXPECT_EQ(call("sftp_disconnect", {{"id", first}}), Result<Json>(Json()));
  EXPECT_EQ(outcome("sftp_home", {{"id", first}}), kNoSuch);
  // The second id still reaches the same connection.
  auto pwd = run_process(sshd.ssh_command(kTestUser, key.private_path, home.known_hosts(), "pwd"));
  EXPECT_EQ(outcome("sftp_home", {{"id", *second}}), "ok: " + Json(lines_of(pwd.output).at(0)).dump());
  for (int i = 0; i < 500 && sshd.connections() > 1; ++i) std::this_thread::sleep_for(10ms);  // ssh's own
  EXPECT_EQ(sshd.connections(), 1u);

  EXPECT_EQ(call("sftp_disconnect", {{"id", *second}}), Result<Json>(Json()));
  EXPECT_EQ(outcome("sftp_home", {{"id", *second}}), kNoSuch);
  // The last holder gone, the server sees the connection end.
  for (int i = 0; i < 500 && sshd.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sshd.connections(), 0u);
  EXPECT_EQ(app.host->events().size(), 0u);  // the known host asked nothing
}

// The program ends while SFTP work is still running on the pools: commands
// on one connection, and the last release of another that was just
// disconnected (it talks to the server). The process ends with its code,
// and nothing crashes in what those threads are still using. Run in a
// child of its own (a fresh run of this test up to the end).
TEST_F(SftpTest, TheProcessEndsWithItsCodeWhileSftpWorkIsInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kInFlight = 64;
  constexpr int kCode = 7;
  // The child ends without unwinding, so the folders its fixture makes are
  // never removed by it: it makes them in one of this process's, which is.
  const TempDir child_temp;
  const char* temp = std::getenv("TMPDIR");
  const std::optional<std::string> saved = temp ? std::optional<std::string>(temp) : std::nullopt;
  setenv("TMPDIR", child_temp.path().c_str(), 1);
  EXPECT_EXIT(
      {
        const auto busy = connect();
        const auto closing = connect();
        for (int i = 0; i < kInFlight; ++i)
          app.dispatch("sftp_list", {{"id", busy}, {"path", root}}, [](Result<Json>) {});
        (void)call("sftp_disconnect", {{"id", closing}});
        shell::end_process(kCode);
      },
      ::testing::ExitedWithCode(kCode), "");
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST_F(SftpTest, AHostKeyQuestionDuringTheConnectTakesTheFirstId) {
  fs::remove(home.known_hosts());
  std::promise<Result<Json>> answer;
  app.dispatch("sftp_connect", {{"profile", profile()}}, [&](Result<Json> r) { answer.set_value(std::move(r)); });
  auto q = app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-request"; }, 60s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload["reqId"], 1);
  EXPECT_EQ(call("respond_host_key", {{"reqId", 1}, {"accept", true}}), Result<Json>(Json()));
  auto r = answer.get_future().get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 2u);
}

TEST_F(SftpTest, AnUnreachableHostFailsWithTheConnectTextAndTakesNoId) {
  const auto closed_port = unused_port();
  Json p = profile();
  p["port"] = closed_port;
  EXPECT_EQ(outcome("sftp_connect", {{"profile", p}}),
            "connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused (os error 111)");
  EXPECT_EQ(outcome("sftp_connect", {{"profile", Json{{"host", "h"}}}}),
            "invalid args `profile` for command `sftp_connect`: missing field `username`");
  EXPECT_EQ(connect(), 1u);
}

TEST_F(SftpTest, CancelStoresATokenForTheConnection) {
  const auto id = connect();
  EXPECT_EQ(call("sftp_cancel", {{"id", id}, {"token", 7}}), Result<Json>(Json()));
  const auto other = call("sftp_editor_retain", {{"id", id}})->get<std::uint32_t>();
  auto connection = app.handle.state<sessions::AppState>().sftp_connections.get(other);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ((*connection)->cancelled_token().load(), 7u);  // one token per connection, whichever id set it
  EXPECT_EQ(call("sftp_cancel", {{"id", other}, {"token", 0}}), Result<Json>(Json()));
  EXPECT_EQ((*connection)->cancelled_token().load(), 0u);
  EXPECT_EQ(outcome("sftp_cancel", {{"id", 12345}, {"token", 1}}), kNoSuch);
}

// ---- browsing ----

TEST_F(SftpTest, ListingMatchesOpenSshInDisplayOrder) {
  put("b.txt", "hello");
  put("A.txt", "x", 0600);
  put("a.txt", "xy", 0640);
  put("c", "");
  folder("B");
  folder("a-dir", 0700);
  folder("Zed");
  link("a-dir", "to-dir");
  link("b.txt", "to-file");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0620), 0);
  ::chmod(at("pipe").c_str(), 0620);
  own(at("pipe"));
  const std::string bad = "bad\xff\xfe name";
  put(bad, "raw");
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("b.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  const auto id = connect();
  auto listed = call("sftp_list", {{"id", id}, {"path", root}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 11u);

  // Every entry as OpenSSH's client shows it (`ls -ln`: type and permission
  // letters, size, name).
  std::map<std::string, Json> by_name;
  for (auto& e : *listed) by_name[e["name"].get<std::string>()] = e;
  int compared = 0;
  for (auto& line : sftp_batch("ls -ln " + root + "\n")) {
    std::istringstream in(line);
    std::string perms, links, uid, gid, size, month, day, time, name;
    in >> perms >> links >> uid >> gid >> size >> month >> day >> time;
    std::getline(in >> std::ws, name);
    name = name.substr(root.size() + 1);
    if (name.starts_with("bad")) continue;  // not UTF-8: checked below
    ASSERT_TRUE(by_name.contains(name)) << line;
    const Json& e = by_name[name];
    EXPECT_EQ(e["path"], root + "/" + name);
    EXPECT_EQ(e["is_dir"], perms[0] == 'd') << name;
    EXPECT_EQ(e["perms"], perms.substr(1, 9)) << name;
    EXPECT_EQ(e["size"], std::stoull(size)) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 10);
  // A link is listed as itself: not a folder, even when it points to one.
  EXPECT_EQ(by_name["to-dir"]["is_dir"], false);
  EXPECT_EQ(by_name["to-dir"]["perms"], "rwxrwxrwx");
  EXPECT_EQ(by_name["pipe"]["perms"], "rw--w----");
  EXPECT_EQ(by_name["b.txt"]["mtime"], 1700000000);
  // A name that is not UTF-8 is shown with the replacement character.
  EXPECT_TRUE(by_name.contains("bad\uFFFD\uFFFD name"));

  // Display order: folders first, then by lower-cased name; equal keys in
  // the order the server sent them (`ls -f`: unsorted).
  std::vector<std::string> server_order = sftp_batch("ls -1f " + root + "\n");
  for (auto& n : server_order) n = n.substr(root.size() + 1);
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::string> shown;
  for (auto& e : *listed) shown.push_back(e["name"].get<std::string>());
  std::vector<std::string> folders_first = {"a-dir", "B", "Zed"};
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3), folders_first);
  const auto pos = [&](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) - v.begin();
  };
  EXPECT_EQ(pos(shown, "a.txt") < pos(shown, "A.txt"), pos(server_order, "a.txt") < pos(server_order, "A.txt"));
  for (std::size_t i = 4; i < shown.size(); ++i) {
    if (shown[i].starts_with("bad") || shown[i - 1].starts_with("bad")) continue;
    EXPECT_LE(lower(shown[i - 1]), lower(shown[i]));
  }

  // The same folder written with trailing slashes gives the same paths.
  EXPECT_EQ(call("sftp_list", {{"id", id}, {"path", root + "//"}}), listed);
}

TEST_F(SftpTest, RootAndEmptyFolders) {
  folder("empty");
  const auto id = connect();
  EXPECT_EQ(call("sftp_list", {{"id", id}, {"path", at("empty")}}), Result<Json>(Json::array()));
  auto top = call("sftp_list", {{"id", id}, {"path", "/"}});
  ASSERT_TRUE(top.has_value()) << top.error();
  bool saw_tmp = false;
  for (auto& e : *top) {
    EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
    saw_tmp |= e["name"] == "tmp" && e["is_dir"] == true;
  }
  EXPECT_TRUE(saw_tmp);
}

TEST_F(SftpTest, StatFollowsLinksAsOpenSshStatDoes) {
  put("file", "12345");
  folder("dir");
  link("dir", "link-to-dir");
  link("file", "link-to-file");
  const auto id = connect();
  for (const char* name : {"file", "dir", "link-to-dir", "link-to-file"}) {
    auto r = call("sftp_stat", {{"id", id}, {"path", at(name)}});
    ASSERT_TRUE(r.has_value()) << r.error();
    // %F: the type; %s size; %Y modification time in seconds.
    std::istringstream theirs(remote_stat(at(name), "%s %Y %F", true));
    std::uint64_t size, mtime;
    std::string type;
    theirs >> size >> mtime;
    std::getline(theirs >> std::ws, type);
    const bool dir = type == "directory";
    EXPECT_EQ(*r, (Json{{"isDir", dir}, {"size", dir ? 0 : size}, {"mtimeMs", mtime * 1000}})) << name;
  }
  // A folder shows its size in a listing, 0 in a stat.
  auto listed = call("sftp_list", {{"id", id}, {"path", root}});
  for (auto& e : *listed) {
    if (e["name"] != "dir") continue;
    EXPECT_EQ(e["size"], std::stoull(remote_stat(at("dir"), "%s")));
  }
  EXPECT_EQ(outcome("sftp_stat", {{"id", id}, {"path", at("missing")}}), kMissing);
}

// ---- remote text ----

TEST_F(SftpTest, ReadText) {
  put("big", std::string(5 * 1024 * 1024, 'x') + "end");
  put("text", "hello");
  put("bytes", "\xff\xfeok\xc3");
  put("e-acute", "\xc3\xa9");
  put("nul", std::string("a\0b", 3));
  link("text", "link-to-text");
  folder("dir");
  link("dir", "link-to-dir");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  const auto id = connect();
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::string want;  // the text, or the failure
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {at("text"), 0, ""},
      {at("text"), 100, "hello"},
      {at("text"), 4, "hell"},
      {at("big"), 10, std::string(10, 'x')},
      {at("big"), 100 * 1024 * 1024, std::string(4 * 1024 * 1024, 'x')},
      {at("bytes"), 100, "\uFFFD\uFFFDok\uFFFD"},
      {at("e-acute"), 1, "\uFFFD"},
      {at("e-acute"), 2, "\u00e9"},
      {at("nul"), 10, std::string("a\0b", 3)},
      {at("link-to-text"), 100, "hello"},
      {at("dir"), 100, kOnlyRegular, true},
      {at("link-to-dir"), 100, kOnlyRegular, true},
      {at("pipe"), 100, kOnlyRegular, true},
      {at("missing"), 100, kMissing, true},
      {at("text") + std::string(1, '\0'), 100, kNulPath, true},
  };
  for (const auto& c : cases) {
    auto r = call("sftp_read_text", {{"id", id}, {"path", c.path}, {"maxBytes", c.max_bytes}});
    if (c.fails) {
      EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ(r->get<std::string>(), c.want) << c.path << " " << c.max_bytes;
    }
  }
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("text")}, {"maxBytes", -1}}),
            "invalid args `maxBytes` for command `sftp_read_text`: invalid value: integer `-1`, expected u64");
}

TEST_F(SftpTest, WriteTextReplacesAPlainFileKeepingItsMode) {
  put("plain", "old content", 0640);
  const auto inode_before = remote_stat(at("plain"), "%i");
  const auto id = connect();
  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("plain")}, {"contents", "new ü\r\n"}}),
            Result<Json>(Json()));
  EXPECT_EQ(read_bytes(at("plain")), "new ü\r\n");
  // A new file took the old one's place, with its mode and owner.
  EXPECT_EQ(remote_stat(at("plain"), "%a %U %F"), std::string("640 ") + kTestUser + " regular file");
  EXPECT_NE(remote_stat(at("plain"), "%i"), inode_before);
  EXPECT_EQ(names_in(""), std::vector<std::string>{"plain"});  // no temporary file left

  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("plain")}, {"contents", ""}}), Result<Json>(Json()));
  EXPECT_EQ(remote_stat(at("plain"), "%s %a"), "0 640");

  // A missing file is made with 0644; a missing folder makes nothing.
  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("made")}, {"contents", "m"}}), Result<Json>(Json()));
  EXPECT_EQ(remote_stat(at("made"), "%a %s"), "644 1");
  EXPECT_EQ(outcome("sftp_write_text", {{"id", id}, {"path", at("no/such")}, {"contents", "m"}}), kMissing);
  EXPECT_FALSE(fs::exists(at("no")));

  // Through a link: the link stays, its target gets the text.
  put("target", "t", 0600);
  link("target", "link");
  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("link")}, {"contents", "via link"}}),
            Result<Json>(Json()));
  EXPECT_EQ(remote_stat(at("link"), "%F"), "symbolic link");
  EXPECT_EQ(read_bytes(at("target")), "via link");
  EXPECT_EQ(remote_stat(at("target"), "%a"), "600");
}

TEST_F(SftpTest, WriteTextPermissionCasesAsTheTestUser) {
  // A file the user may not write: refused, untouched.
  put("read-only", "keep", 0444);
  // A writable file in a folder that takes no new files: written in place.
  folder("closed");
  put("closed/file", "old", 0664);
  ::chmod(at("closed").c_str(), 0555);
  // A file of another owner that the user may write: written in place, so
  // its owner stays.
  write_bytes(at("roots"), "old");
  ::chmod(at("roots").c_str(), 0666);
  const auto id = connect();

  EXPECT_EQ(outcome("sftp_write_text", {{"id", id}, {"path", at("read-only")}, {"contents", "x"}}), kDenied);
  EXPECT_EQ(read_bytes(at("read-only")), "keep");

  const auto inode = remote_stat(at("closed/file"), "%i");
  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("closed/file")}, {"contents", "new"}}),
            Result<Json>(Json()));
  EXPECT_EQ(read_bytes(at("closed/file")), "new");
  EXPECT_EQ(remote_stat(at("closed/file"), "%i %a"), inode + " 664");

  EXPECT_EQ(call("sftp_write_text", {{"id", id}, {"path", at("roots")}, {"contents", "new"}}), Result<Json>(Json()));
  EXPECT_EQ(read_bytes(at("roots")), "new");
  EXPECT_EQ(remote_stat(at("roots"), "%U %a"), "root 666");
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"closed", "read-only", "roots"}));
  ::chmod(at("closed").c_str(), 0755);
}

// ---- file operations ----

TEST_F(SftpTest, FileOperations) {
  put("f", "file");
  put("g", "other");
  folder("full");
  put("full/inside", "i");
  folder("empty");
  folder("elsewhere");
  const auto id = connect();
  struct Step {
    std::string command;
    Json args;
    std::string want;  // "ok: null" or the failure
  };
  const std::vector<Step> steps = {
      {"sftp_mkdir", {{"path", at("new")}}, "ok: null"},
      {"sftp_mkdir", {{"path", at("new")}}, kFailure},
      {"sftp_mkdir", {{"path", at("no/parent")}}, kMissing},
      {"sftp_remove", {{"path", at("full")}, {"isDir", true}}, kFailure},
      {"sftp_remove", {{"path", at("full")}, {"isDir", false}}, kFailure},
      {"sftp_remove", {{"path", at("f")}, {"isDir", true}}, kMissing},  // the server's word for ENOTDIR
      {"sftp_remove", {{"path", at("empty")}, {"isDir", true}}, "ok: null"},
      {"sftp_rename", {{"from", at("g")}, {"to", at("elsewhere/g")}}, "ok: null"},
      {"sftp_chmod", {{"path", at("f")}, {"mode", 0100644}}, "ok: null"},
  };
  for (const auto& s : steps) {
    Json args = s.args;
    args["id"] = id;
    EXPECT_EQ(outcome(s.command, args), s.want) << s.command << " " << s.args.dump();
  }
  EXPECT_EQ(remote_stat(at("new"), "%a %F"), "755 directory");
  EXPECT_EQ(read_bytes(at("full/inside")), "i");  // a refused RMDIR touches nothing inside
  EXPECT_FALSE(fs::exists(at("empty")));
  EXPECT_EQ(read_bytes(at("elsewhere/g")), "other");
  EXPECT_FALSE(fs::exists(at("g")));

  // Only the permission bits and set-id and sticky bits reach the server.
  for (auto [mode, shown] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0100644, "644"}, {04755, "4755"}, {448, "700"}, {01777, "1777"}}) {
    EXPECT_EQ(call("sftp_chmod", {{"id", id}, {"path", at("f")}, {"mode", mode}}), Result<Json>(Json()));
    EXPECT_EQ(remote_stat(at("f"), "%a"), shown) << mode;
  }
  EXPECT_EQ(call("sftp_remove", {{"id", id}, {"path", at("f")}, {"isDir", false}}), Result<Json>(Json()));
  EXPECT_FALSE(fs::exists(at("f")));
}

TEST_F(SftpTest, RenameOntoAnExistingNameReplacesIt) {
  // OpenSSH's client replaces an existing name (through its server's
  // posix-rename extension); ours, on version 3, must end the same way.
  for (const char* side : {"ours", "theirs"}) {
    folder(side);
    put(std::string(side) + "/source", "new", 0600);
    put(std::string(side) + "/target", "old", 0644);
  }
  sftp_batch("rename " + at("theirs/source") + " " + at("theirs/target") + "\n");
  const auto id = connect();
  EXPECT_EQ(call("sftp_rename", {{"id", id}, {"from", at("ours/source")}, {"to", at("ours/target")}}),
            Result<Json>(Json()));
  for (const char* side : {"ours", "theirs"}) {
    EXPECT_EQ(read_bytes(at(std::string(side) + "/target")), "new") << side;
    EXPECT_EQ(remote_stat(at(std::string(side) + "/target"), "%a"), "600") << side;
    EXPECT_EQ(names_in(side), std::vector<std::string>{"target"}) << side;  // no temporary name left
  }

  folder("dir");
  put("dir/x", "x");
  put("keep", "keep");
  // A folder on either side is not replaced: both stay as they were.
  EXPECT_EQ(outcome("sftp_rename", {{"id", id}, {"from", at("keep")}, {"to", at("dir")}}), kFailure);
  EXPECT_EQ(outcome("sftp_rename", {{"id", id}, {"from", at("dir")}, {"to", at("keep")}}), kFailure);
  EXPECT_EQ(read_bytes(at("keep")), "keep");
  EXPECT_EQ(read_bytes(at("dir/x")), "x");

  // A source that vanished between listing and rename: the target stays.
  EXPECT_EQ(outcome("sftp_rename", {{"id", id}, {"from", at("gone")}, {"to", at("keep")}}), kMissing);
  EXPECT_EQ(read_bytes(at("keep")), "keep");
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"dir", "keep", "ours", "theirs"}));
}

// A replace takes one posix-rename where the server offers the extension;
// a server that refuses it (internal-sftp -P) gets the target moved aside
// first, and the connection stays usable. Both end as OpenSSH's own replace.
class SftpPosixRename : public SftpTest, public ::testing::WithParamInterface<bool> {
 protected:
  SftpPosixRename() : SftpTest(Sshd::Options{.sftp_options = GetParam() ? "" : "-P posix-rename"}) {}
};

TEST_P(SftpPosixRename, AReplaceWorksWithAndWithoutPosixRename) {
  put("source", "new", 0600);
  put("target", "old", 0644);
  const auto id = connect();
  EXPECT_EQ(call("sftp_rename", {{"id", id}, {"from", at("source")}, {"to", at("target")}}), Result<Json>(Json()));
  EXPECT_EQ(read_bytes(at("target")), "new");
  EXPECT_EQ(names_in(""), std::vector<std::string>{"target"});  // no temporary name left
  put("again", "newer", 0600);
  EXPECT_EQ(call("sftp_rename", {{"id", id}, {"from", at("again")}, {"to", at("target")}}), Result<Json>(Json()));
  EXPECT_EQ(read_bytes(at("target")), "newer");
}

INSTANTIATE_TEST_SUITE_P(Server, SftpPosixRename, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offered" : "Refused"; });

TEST_F(SftpTest, RenameThatCannotPlaceTheNewFilePutsTheOldOneBack) {
  // The source sits in a folder the user may not change: the target is
  // moved aside, the source cannot be moved, and the target comes back.
  folder("locked");
  put("locked/source", "new");
  ::chmod(at("locked").c_str(), 0555);
  put("target", "old");
  const auto id = connect();
  EXPECT_EQ(outcome("sftp_rename", {{"id", id}, {"from", at("locked/source")}, {"to", at("target")}}), kDenied);
  EXPECT_EQ(read_bytes(at("target")), "old");
  EXPECT_EQ(read_bytes(at("locked/source")), "new");
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"locked", "target"}));
  ::chmod(at("locked").c_str(), 0755);
}

TEST_F(SftpTest, PathsGoToTheServerByteForByte) {
  folder("dir");
  put("dir/f", "slash");
  put("back\\slash", "backslash");
  put("\u00e9t\u00e9", "utf8");
  const auto id = connect();
  // A backslash is part of a name here, never a separator.
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("back\\slash")}, {"maxBytes", 100}}),
            "ok: \"backslash\"");
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("dir\\f")}, {"maxBytes", 100}}), kMissing);
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("\u00e9t\u00e9")}, {"maxBytes", 100}}),
            "ok: \"utf8\"");
  auto listed = call("sftp_list", {{"id", id}, {"path", root}});
  ASSERT_TRUE(listed.has_value());
  for (auto& e : *listed) EXPECT_TRUE(call("sftp_stat", {{"id", id}, {"path", e["path"]}}).has_value()) << e;
}

// ---- bad input ----

TEST_F(SftpTest, BadInputIsRefusedAndTheConnectionStaysUsable) {
  put("f", "keep");
  folder("full");
  put("full/x", "x");
  const auto id = connect();
  const std::string nul = at("f") + std::string(1, '\0') + "x";
  const std::vector<std::pair<std::string, Json>> commands = {
      {"sftp_home", Json::object()},
      {"sftp_list", {{"path", root}}},
      {"sftp_stat", {{"path", at("f")}}},
      {"sftp_read_text", {{"path", at("f")}, {"maxBytes", 10}}},
      {"sftp_write_text", {{"path", at("f")}, {"contents", "x"}}},
      {"sftp_mkdir", {{"path", at("d")}}},
      {"sftp_remove", {{"path", at("f")}, {"isDir", false}}},
      {"sftp_rename", {{"from", at("f")}, {"to", at("g")}}},
      {"sftp_chmod", {{"path", at("f")}, {"mode", 0600}}},
  };
  for (const auto& [name, args] : commands) {
    Json unknown = args;
    unknown["id"] = 4242;
    EXPECT_EQ(outcome(name, unknown), kNoSuch) << name;
    // A NUL in any path: refused before it reaches the server.
    for (auto& [key, value] : args.items()) {
      if (key != "path" && key != "from" && key != "to") continue;
      Json with_nul = args;
      with_nul["id"] = id;
      with_nul[key] = nul;
      EXPECT_EQ(outcome(name, with_nul), kNulPath) << name << " " << key;
      // A path too long for one request: refused before it is sent, and
      // the connection answers the next call at once.
      Json too_long = args;
      too_long["id"] = id;
      too_long[key] = root + "/" + std::string(100000 - root.size() - 1, 'a');
      EXPECT_EQ(outcome(name, too_long), kLongPath) << name << " " << key;
      EXPECT_TRUE(outcome("sftp_home", {{"id", id}}).starts_with("ok: ")) << name << " " << key;
    }
  }
  EXPECT_EQ(outcome("sftp_list", {{"id", id}}),
            "invalid args `path` for command `sftp_list`: command sftp_list missing required key path");
  EXPECT_EQ(outcome("sftp_list", {{"id", "1"}, {"path", root}}),
            "invalid args `id` for command `sftp_list`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("full")}, {"maxBytes", 10}}), kOnlyRegular);
  EXPECT_EQ(outcome("sftp_remove", {{"id", id}, {"path", at("full")}, {"isDir", true}}), kFailure);
  EXPECT_EQ(outcome("sftp_list", {{"id", id}, {"path", at("f")}}), kMissing);

  // Nothing changed on the server, and the connection still answers.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"f", "full"}));
  EXPECT_EQ(read_bytes(at("f")), "keep");
  EXPECT_EQ(read_bytes(at("full/x")), "x");
  EXPECT_EQ(outcome("sftp_read_text", {{"id", id}, {"path", at("f")}, {"maxBytes", 10}}), "ok: \"keep\"");
}

// ---- one connection, many callers ----

TEST_F(SftpTest, ManyCallsAtOnceOnOneConnectionEachGetTheirOwnAnswer) {
  constexpr int kFiles = 48;
  for (int i = 0; i < kFiles; ++i) put("f" + std::to_string(i), std::string(i * 1000 + 1, char('a' + i % 26)));
  const auto id = connect();
  const auto other = call("sftp_editor_retain", {{"id", id}})->get<std::uint32_t>();
  struct Pending {
    std::string name;
    Json args;
    std::promise<Result<Json>> answer;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 0; i < kFiles; ++i) {
    const std::uint32_t via = i % 2 ? id : other;
    const std::string path = at("f" + std::to_string(i));
    calls.push_back(std::make_unique<Pending>(
        Pending{"sftp_read_text", {{"id", via}, {"path", path}, {"maxBytes", 1 << 20}}, {}}));
    calls.push_back(std::make_unique<Pending>(Pending{"sftp_stat", {{"id", via}, {"path", path}}, {}}));
    if (i % 8 == 0) calls.push_back(std::make_unique<Pending>(Pending{"sftp_list", {{"id", via}, {"path", root}}, {}}));
  }
  for (auto& c : calls)
    app.dispatch(c->name, c->args, [p = c.get()](Result<Json> r) { p->answer.set_value(std::move(r)); });
  for (auto& c : calls) {
    auto f = c->answer.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << c->name << ": " << r.error();
    const std::string path = c->args.value("path", "");
    if (c->name == "sftp_read_text") {
      EXPECT_EQ(r->get<std::string>(), read_bytes(path)) << path;
    } else if (c->name == "sftp_stat") {
      EXPECT_EQ((*r)["size"], fs::file_size(path)) << path;
    } else {
      EXPECT_EQ(r->size(), std::size_t(kFiles));
    }
  }
}

TEST_F(SftpTest, DisconnectWhileWorkRunsLetsTheWorkFinish) {
  for (int i = 0; i < 3000; ++i) write_bytes(at("n" + std::to_string(i)), "");
  const auto id = connect();
  auto connection = app.handle.state<sessions::AppState>().sftp_connections.get(id);
  ASSERT_TRUE(connection.has_value());
  std::promise<Result<Json>> listing;
  {
    // Holding the connection's lock keeps the listing waiting once it has
    // looked the id up (it then holds the connection too).
    auto busy = (*connection)->begin();
    ASSERT_TRUE(busy.has_value());
    app.dispatch("sftp_list", {{"id", id}, {"path", root}}, [&](Result<Json> r) { listing.set_value(std::move(r)); });
    for (int i = 0; i < 1000 && connection->use_count() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(connection->use_count(), 3);
    EXPECT_EQ(call("sftp_disconnect", {{"id", id}}), Result<Json>(Json()));
    EXPECT_EQ(outcome("sftp_home", {{"id", id}}), kNoSuch);
  }
  auto r = listing.get_future().get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 3000u);
  connection->reset();
  for (int i = 0; i < 500 && sshd.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sshd.connections(), 0u);
}

// ---- a server that drops the connection mid-listing ----

// The server's SFTP side passes its first 20,000 bytes and then the whole
// connection is killed, as when the server dies in the middle of a reply.
class SftpDropTest : public SshServerTest {
 protected:
  SftpDropTest() : SshServerTest(Sshd::Options{.extra_config = {"Match User " + std::string(kTestUser),
                                                                    "  ForceCommand " + script()}}) {}
  // This suite's script, in a folder of its own until the suite ends (the
  // process ends without static destructors).
  static std::optional<TempDir>& script_dir() {
    static std::optional<TempDir> dir;
    return dir;
  }
  static void TearDownTestSuite() { script_dir().reset(); }
  static std::string script() {
    auto& dir = script_dir();
    if (!dir) dir.emplace();
    const std::string path = (*dir / "drop.sh").string();
    write_bytes(path,
                "#!/bin/sh\n"
                "/usr/lib/openssh/sftp-server | {\n"
                "  dd iflag=count_bytes count=20000 bs=4096 2>/dev/null\n"
                "  p=$$\n"
                "  while [ \"$p\" -gt 1 ]; do\n"
                "    if [ \"$(cat /proc/$p/comm)\" = sshd ]; then kill -9 \"$p\"; break; fi\n"
                "    p=$(awk '{print $4}' /proc/$p/stat)\n"
                "  done\n"
                "}\n");
    ::chmod(path.c_str(), 0755);
    ::chmod(dir->path().c_str(), 0755);
    return path;
  }
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    trust_server();
    ::chmod(files.path().c_str(), 0755);
  }
  TempDir files;
  TestApp app;
};

TEST_F(SftpDropTest, TheListingFailsWithTheLibraryTextAndTheConnectionIsGoneCleanly) {
  for (int i = 0; i < 2000; ++i) write_bytes(files / ("entry-with-a-longer-name-" + std::to_string(i)), "");
  Json profile = {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", kTestUser}, {"auth", "key"},
                  {"key_path", key.private_path}};
  auto id = app.call("sftp_connect", {{"profile", profile}}, 60s);
  ASSERT_TRUE(id.has_value()) << id.error() << sshd.log();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = app.call("sftp_list", {{"id", *id}, {"path", files.path().string()}}, 60s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("[-")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the call limit
  // The broken connection is gone: its id answers as unknown, so the page
  // connects again; a new connection works.
  EXPECT_EQ(app.call("sftp_home", {{"id", *id}}).error(), kNoSuch);
  EXPECT_EQ(app.call("sftp_disconnect", {{"id", *id}}), Result<Json>(Json()));
  auto again = app.call("sftp_connect", {{"profile", profile}}, 60s);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(app.call("sftp_home", {{"id", *again}}).has_value());
}

}  // namespace
