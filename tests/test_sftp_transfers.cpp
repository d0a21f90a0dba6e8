// SFTP file and folder transfers through the bridge against the test
// server, checked with `cmp` and `sha256sum` on both sides: big files, trees
// of many files, deep and case-colliding trees, progress events,
// cancellation, and failures that must leave the target as it was and no
// temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "sessions/app_state.h"
#include "sftp/folder_transfers.h"
#include "sftp/transfers.h"
#include "support/sftp_test.h"
#include "support/throttle_proxy.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Tests compare the whole error text with this, so a cancelled transfer must answer exactly these
// words, with nothing put before or after them.
constexpr const char* kCancelled = "Transfer cancelled";

// What a folder transfer's answer says it skipped, in any order.
std::set<std::pair<std::string, std::string>> skipped_of(const Json& answer) {
  // The set makes the order of the skipped entries irrelevant. It also merges equal pairs, so the
  // same path reported twice with one reason would not show here.
  std::set<std::pair<std::string, std::string>> out;
  for (auto& item : answer["skipped"]) out.insert({item["path"].get<std::string>(), item["reason"].get<std::string>()});
  return out;
}

// The answer of a folder transfer.
Json folder_answer(std::uint32_t count, std::vector<std::pair<std::string, std::string>> skipped = {}) {
  // Starts as an explicit empty array because a default Json is null: without it, an answer that
  // skipped nothing would be compared as null against [] and fail.
  Json list = Json::array();
  for (auto& [path, reason] : skipped) list.push_back(Json{{"path", path}, {"reason", reason}});
  return Json{{"count", count}, {"skipped", list}};
}


std::string sha256_of(const std::string& path) {
  // sha256sum prints 64 hex digits and then the file name, so the cut keeps the digest alone. If
  // the command prints less, substr returns what is there instead of throwing, and the comparison
  // then fails.
  auto r = run_process({"sha256sum", path});
  return r.output.substr(0, 64);
}

// cmp -s prints nothing and answers through its status: 0 for equal, 1 for different, more for
// trouble. A missing file therefore counts as "not the same".
bool same_bytes(const std::string& a, const std::string& b) { return run_process({"cmp", "-s", a, b}).status == 0; }

// Every name below `folder` with a leading "./", sorted.
std::vector<std::string> tree_of(const std::string& folder) {
  std::vector<std::string> out;
  // Folders are listed as well as files, so an empty folder shows up here though the checksum
  // lists miss it. fs::relative resolves links, so a link would appear under the name of its
  // target.
  for (auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at every depth, and throws if the folder itself does not exist, so call it on a folder
// known to be there.
bool has_temporary(const std::string& folder) {
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    auto n = e.path().filename().string();
    // Matches the start of the file name. The form "file.pelko-partial-...", which
    // download_temporary gives for a path without a folder, is not found; the transfers in these
    // tests use full paths.
    if (n.starts_with(".pelko-sync-") || n.starts_with(".pelko-partial-")) return true;
  }
  return false;
}

// Fixture with two sides on one machine: `root`, reached through at(), is what the server serves,
// and `local`, reached through here(), plays the client's disk. Tests can therefore read, truncate
// or delete a "remote" file directly, without going through the bridge.
class SftpTransfers : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ::chmod(local.path().c_str(), 0755);
  }
  std::string here(const std::string& relative) const { return (local / relative).string(); }
  // Builds the arguments for all four transfer commands from a plain from/to pair. Token 0, the
  // default, stands for a transfer that cannot be cancelled.
  Json transfer(const char* command, std::uint32_t id, const std::string& from, const std::string& to,
                std::uint64_t token = 0) {
    // Tests the prefix so that "sftp_upload_dir" counts as an upload too; every other command is
    // taken as a download. For an upload `from` goes under "local" and `to` under "remote", for a
    // download the other way round.
    const bool up = std::string_view(command).starts_with("sftp_upload");
    return {{"id", id}, {up ? "local" : "remote", from}, {up ? "remote" : "local", to}, {"token", token}};
  }
  // The path is the remote one in both directions. Events of earlier transfers stay in the list,
  // so a path that was uploaded and then downloaded yields both runs, oldest first.
  std::vector<Json> progress_of(const std::string& path) {
    std::vector<Json> out;
    for (auto& e : app.host->events())
      if (e.name == "sftp-progress" && e.payload["path"] == path) out.push_back(e.payload);
    return out;
  }
  // The server's `sha256sum` of every file below a folder, by relative name.
  std::string remote_tree_sums(const std::string& folder) {
    // The cd makes the names relative, so the two sides can be compared as text. LC_ALL=C sorts by
    // byte whatever the locale, and -d '\n' keeps names with spaces or quotes in one piece. Links
    // and empty folders are not covered, as find lists plain files here.
    return remote_run("cd " + shell_quote(folder) + " && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum");
  }
  std::string local_tree_sums(const std::string& folder) {
    // With sh -c the first argument after the script becomes $0, so the folder reaches the shell
    // as a value and needs no quoting. The pipeline must stay the same as in remote_tree_sums.
    auto r = run_process({"sh", "-c", "cd \"$0\" && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum", folder});
    // The trailing newlines are cut so that the text can be compared directly with the result of
    // remote_tree_sums.
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Dispatches a transfer and returns once its first progress event came.
  std::future<Result<Json>> start_and_wait_progress(const char* command, Json args, const std::string& path) {
    // The callback holds its own share of the promise, so the answer can still be stored after
    // this function has returned.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto f = answer->get_future();
    // Counted before the dispatch because old events stay in the list. Without it, a second
    // download of the same path, as in the shrinking source test, would seem to have started at
    // once.
    const auto before = progress_of(path).size();
    app.dispatch(command, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Gives up at the deadline so that a transfer which never reports cannot hang the loop.
    // Callers act after the first event, so their files must be big enough for the copy to be
    // still running by then.
    while (progress_of(path).size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // An EXPECT, not an ASSERT, since the function has to return the future either way. After a
    // timeout the test is marked failed but goes on, and the caller's get() still waits for the
    // answer.
    EXPECT_GT(progress_of(path).size(), before);
    return f;
  }

  TempDir local;
};

// ---- single files ----

TEST_F(SftpTransfers, OneGibibyteUpAndDownIsByteIdentical) {
  const std::string source = here("big");
  write_random_file(source, 1ull << 30, 20251215);
  const auto id = connect();
  // A single file transfer answers null on success, unlike a folder transfer, which answers with a
  // count and a list of skipped entries.
  ASSERT_EQ(call("sftp_upload", transfer("sftp_upload", id, source, at("big"))), Result<Json>(Json()));
  EXPECT_EQ(remote_run("sha256sum " + at("big")).substr(0, 64), sha256_of(source));
  ASSERT_EQ(call("sftp_download", transfer("sftp_download", id, at("big"), here("back"))), Result<Json>(Json()));
  EXPECT_TRUE(same_bytes(source, here("back")));
  // Holds the upload's events followed by the download's, as both use this remote path. The last
  // one is therefore the final event of the download.
  auto events = progress_of(at("big"));
  ASSERT_GE(events.size(), 4u);
  // Compares the whole payload, so a field added to or dropped from the event fails here too.
  EXPECT_EQ(events.back(), (Json{{"connectionId", id}, {"direction", "down"}, {"name", "big"}, {"path", at("big")},
                                 {"total", 1ull << 30}, {"transferred", 1ull << 30}}));
  EXPECT_FALSE(has_temporary(root));
  EXPECT_FALSE(has_temporary(local.path()));
}

TEST_F(SftpTransfers, ProgressComesEvery64KiBAndOnceAtTheEnd) {
  // 40 MiB are 640 steps of 64 KiB, and the 12345 bytes on top make the size no multiple of the
  // step. The final event at 41955385 is thus distinct from the last step at 41943040, which gives
  // 641 events.
  constexpr std::uint64_t kSize = (40ull << 20) + 12345;
  write_random_file(here("mid"), kSize, 1);
  write_bytes(here("empty"), "");
  const auto id = connect();
  ASSERT_EQ(call("sftp_upload", transfer("sftp_upload", id, here("mid"), at("mid"))), Result<Json>(Json()));
  ASSERT_EQ(call("sftp_upload", transfer("sftp_upload", id, here("empty"), at("empty"))), Result<Json>(Json()));
  ASSERT_EQ(call("sftp_download", transfer("sftp_download", id, at("mid"), here("mid-back"))), Result<Json>(Json()));
  for (const char* direction : {"up", "down"}) {
    std::vector<Json> events;
    // Upload and download reported under the same remote path, so they have to be told apart by
    // direction before counting.
    for (auto& e : progress_of(at("mid")))
      if (e["direction"] == direction) events.push_back(e);
    // One at each 64 KiB step, however much one answer of the server
    // brought, then the final one.
    ASSERT_EQ(events.size(), kSize / sftp::kProgressStepBytes + 1) << direction;
    // The last event is left out because it carries the full size and not a multiple of the step.
    // Writing i + 1 < size() also avoids size() - 1, which would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["transferred"], (i + 1) * sftp::kProgressStepBytes) << direction << " " << i;
      EXPECT_EQ(events[i]["total"], kSize);
    }
    EXPECT_EQ(events.back()["transferred"], kSize) << direction;
    EXPECT_EQ(events.back()["total"], kSize);
    EXPECT_EQ(events.back()["name"], "mid");
  }
  auto empty = progress_of(at("empty"));
  // Zero bytes reach no step, but the closing event is still sent, as 0 of 0.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["transferred"], 0);
  EXPECT_EQ(empty[0]["total"], 0);
  EXPECT_EQ(read_bytes(at("empty")), "");
}

TEST_F(SftpTransfers, UploadKeepsTheModeOfTheFileItReplaces) {
  write_bytes(here("src"), "new");
  put("exec", "old", 0755);
  // Linux can clear the setuid bit when a file is written or changes owner, so this case shows
  // whether the full mode is in place at the end of the upload.
  put("setuid", "old", 04755);
  const auto id = connect();
  for (const char* name : {"exec", "setuid", "fresh"})
    ASSERT_EQ(call("sftp_upload", transfer("sftp_upload", id, here("src"), at(name))), Result<Json>(Json())) << name;
  EXPECT_EQ(remote_stat(at("exec"), "%a %U"), std::string("755 ") + kTestUser);
  EXPECT_EQ(remote_stat(at("setuid"), "%a"), "4755");
  // There was no earlier file whose mode could be kept, so the new one gets 0644.
  EXPECT_EQ(remote_stat(at("fresh"), "%a"), "644");
  EXPECT_EQ(read_bytes(at("exec")), "new");
  EXPECT_FALSE(has_temporary(root));
  // A download over an existing file keeps that file's mode.
  write_bytes(here("mode-kept"), "old");
  ::chmod(here("mode-kept").c_str(), 0600);
  // The remote file is 0755 and the local one 0600, so the check below tells the kept mode apart
  // from one copied over from the server.
  ASSERT_EQ(call("sftp_download", transfer("sftp_download", id, at("exec"), here("mode-kept"))), Result<Json>(Json()));
  EXPECT_EQ(mode_of(here("mode-kept")), 0600u);
  EXPECT_EQ(read_bytes(here("mode-kept")), "new");
}

TEST_F(SftpTransfers, ACancelledTransferLeavesTheOldTargetAndNoTemporaryFile) {
  // 300 MiB keep the copy running long enough for the cancel to arrive after the first progress
  // event but before the end.
  write_random_file(here("big"), 300ull << 20, 2);
  put("target", "old target");
  write_bytes(here("target"), "old local");
  put("remote-big", "");
  write_random_file(at("remote-big"), 300ull << 20, 3);
  const auto id = connect();
  // Answers with a second id for the same connection, which lets the test cancel through one id
  // what runs under the other.
  const auto other = call("sftp_editor_retain", {{"id", id}})->get<std::uint32_t>();

  // A token cancelled before the transfer (or a token used again) stops it
  // before its first byte.
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 41}}), Result<Json>(Json()));
  EXPECT_EQ(outcome("sftp_upload", transfer("sftp_upload", id, here("big"), at("target"), 41)), kCancelled);
  // The token that stopped the upload stops this download as well, and under the other id: a
  // stored cancel is neither used up by the first transfer that meets it nor tied to the id it was
  // sent with.
  EXPECT_EQ(outcome("sftp_download", transfer("sftp_download", other, at("remote-big"), here("target"), 41)),
            kCancelled);
  EXPECT_TRUE(progress_of(at("target")).empty());

  // Cancelled midway through the other id of the same connection.
  auto up = start_and_wait_progress("sftp_upload", transfer("sftp_upload", id, here("big"), at("target"), 42), at("target"));
  ASSERT_EQ(call("sftp_cancel", {{"id", other}, {"token", 42}}), Result<Json>(Json()));
  // get() blocks until the transfer has answered, so the target and the folders are looked at
  // after the transfer is over.
  EXPECT_EQ(up.get(), Result<Json>(std::unexpected(std::string(kCancelled))));
  auto down = start_and_wait_progress("sftp_download",
                                      transfer("sftp_download", id, at("remote-big"), here("target"), 43), at("remote-big"));
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 43}}), Result<Json>(Json()));
  EXPECT_EQ(down.get(), Result<Json>(std::unexpected(std::string(kCancelled))));

  EXPECT_EQ(read_bytes(at("target")), "old target");
  EXPECT_EQ(read_bytes(here("target")), "old local");
  EXPECT_FALSE(has_temporary(root));
  EXPECT_FALSE(has_temporary(local.path()));
  // No final event for either.
  for (auto& e : progress_of(at("target"))) EXPECT_LT(e["transferred"], 300ull << 20);

  // Token 0 is never cancelled, whatever was stored.
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 0}}), Result<Json>(Json()));
  // This upload replaces the target, so it must stay behind the checks that the old contents
  // survived.
  EXPECT_EQ(call("sftp_upload", transfer("sftp_upload", id, here("big"), at("target"), 0)), Result<Json>(Json()));
  EXPECT_TRUE(same_bytes(here("big"), at("target")));
}

// Behind a link of 128 KiB/s a cancel is answered while the copy is under
// way, and the connection goes on: the next request on it answers. What the
// cancel costs in time is measured by the benchmark.
TEST_F(SftpTransfers, OnASlowLinkACancelLeavesTheConnectionUsable) {
  constexpr std::size_t kLinkBytesPerSecond = 128 * 1024;
  pelko_test::ThrottleProxy slow(sshd.port(), kLinkBytesPerSecond);
  ASSERT_NE(slow.port(), 0);
  {
    // The proxy listens on a port of its own, so the server's host key needs an entry for that
    // port, written as "[host]:port". The inner block closes the stream, which puts the line on
    // disk before the connection is made.
    std::ofstream hosts(home.known_hosts(), std::ios::app);
    hosts << "[127.0.0.1]:" << slow.port() << " " << sshd.host_public_key() << "\n";
  }
  // At 128 KiB/s these 20 MiB would take about 160 seconds, so the cancel surely falls into the
  // running copy.
  write_random_file(here("big"), 20ull << 20, 8);
  put("remote-big", "");
  write_random_file(at("remote-big"), 20ull << 20, 9);
  put("target", "old target");
  write_bytes(here("target"), "old local");
  Json through = profile();
  // Everything else in the profile stays as it is; the changed port alone sends the connection
  // through the proxy.
  through["port"] = slow.port();
  auto connected = call("sftp_connect", {{"profile", through}});
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const auto id = connected->get<std::uint32_t>();

  auto up = start_and_wait_progress("sftp_upload", transfer("sftp_upload", id, here("big"), at("target"), 51), at("target"));
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 51}}), Result<Json>(Json()));
  EXPECT_EQ(up.get(), Result<Json>(std::unexpected(std::string(kCancelled))));
  // The request that follows at once on the same id. Leftover data or half-read answers of the
  // cancelled copy would make it fail.
  auto stat = call("sftp_stat", {{"id", id}, {"path", at("target")}});
  ASSERT_TRUE(stat.has_value()) << stat.error();

  auto down = start_and_wait_progress("sftp_download",
                                      transfer("sftp_download", id, at("remote-big"), here("target"), 52), at("remote-big"));
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 52}}), Result<Json>(Json()));
  EXPECT_EQ(down.get(), Result<Json>(std::unexpected(std::string(kCancelled))));
  stat = call("sftp_stat", {{"id", id}, {"path", at("remote-big")}});
  ASSERT_TRUE(stat.has_value()) << stat.error();

  EXPECT_EQ(read_bytes(at("target")), "old target");
  EXPECT_EQ(read_bytes(here("target")), "old local");
  EXPECT_FALSE(has_temporary(root));
  EXPECT_FALSE(has_temporary(local.path()));
}

// A FIFO, a socket or a link to one is never opened: the folder transfer
// skips it, says so in its answer, and copies everything else.
TEST_F(SftpTransfers, SpecialFilesAreSkippedAndNamed) {
  // An ASSERT in here returns from the lambda and not from the test, which goes on after marking
  // the failure.
  auto make_socket = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes path.size() + 1 bytes to include the closing
    // zero. A long temporary folder name can hit this limit.
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // bind is what creates the socket file. Closing the descriptor leaves the file in place, and
    // that file is what the walk has to meet.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
  };
  folder("odd");
  folder("odd/sub");
  put("odd/file", "plain");
  ASSERT_EQ(::mkfifo(at("odd/sub/pipe").c_str(), 0644), 0);
  own(at("odd/sub/pipe"));
  make_socket(at("odd/sock"));
  own(at("odd/sock"));
  // The target is relative to the folder of the link, so it reaches odd/sub/pipe. The skipped list
  // names the link itself but gives the reason of what it points to.
  link("sub/pipe", "odd/to-pipe");
  const auto id = connect();
  auto got = call("sftp_download_dir", transfer("sftp_download_dir", id, at("odd"), here("odd")));
  ASSERT_TRUE(got.has_value()) << got.error();
  // Counts the one copied file; the folder "sub" and the three skipped entries do not add to it.
  EXPECT_EQ((*got)["count"], 1);
  EXPECT_EQ(skipped_of(*got), (std::set<std::pair<std::string, std::string>>{
                         {"sub/pipe", "a FIFO"}, {"sock", "a socket"}, {"to-pipe", "a FIFO"}}));
  EXPECT_EQ(read_bytes(here("odd/file")), "plain");
  // "sub" is created although its one entry was skipped.
  EXPECT_EQ(tree_of(here("odd")), (std::vector<std::string>{"file", "sub"}));
  EXPECT_TRUE(call("sftp_stat", {{"id", id}, {"path", at("odd/file")}}).has_value());

  fs::create_directories(here("up/sub"));
  write_bytes(here("up/file"), "plain");
  ASSERT_EQ(::mkfifo(here("up/sub/pipe").c_str(), 0644), 0);
  fs::create_symlink("sub/pipe", here("up/to-pipe"));
  got = call("sftp_upload_dir", transfer("sftp_upload_dir", id, here("up"), at("up")));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["count"], 1);
  EXPECT_EQ(skipped_of(*got), (std::set<std::pair<std::string, std::string>>{{"sub/pipe", "a FIFO"}, {"to-pipe", "a FIFO"}}));
  EXPECT_EQ(names_in("up"), (std::vector<std::string>{"file", "sub"}));
  EXPECT_TRUE(names_in("up/sub").empty());
  EXPECT_FALSE(has_temporary(root));
}

TEST_F(SftpTransfers, FailuresLeaveNothingBehind) {
  write_bytes(here("src"), "data");
  put("keep", "keep");
  // Mode 0555 lets the server's user list and enter the folder but not create anything in it.
  folder("locked", 0555);
  const auto id = connect();
  struct Case {
    const char* command;
    std::string from, to;
    // Empty stands for a message that can differ between machines, of which only the form is
    // checked.
    std::string want;
  };
  // Covers both directions with missing sources, missing parent folders, unwritable targets and
  // paths with a zero byte. That byte is appended as std::string(1, '\0') because a plain literal
  // would be cut at it.
  const std::vector<Case> cases = {
      {"sftp_upload", here("src"), "/", "Remote file has no parent directory"},
      {"sftp_upload", here("src"), "", "Remote file has no parent directory"},
      {"sftp_upload", here("missing"), at("x"), "No such file or directory (os error 2)"},
      {"sftp_upload", here("src"), at("no/such/x"), "[SFTP(2)] No such file"},
      {"sftp_upload", here("src"), at("locked/x"), "[SFTP(3)] Permission denied"},
      {"sftp_upload", here("src") + std::string(1, '\0'), at("x"), "strings passed to WinAPI cannot contain NULs"},
      {"sftp_upload", here("src"), at("x") + std::string(1, '\0'), "[-34] path provided contains a 0 byte"},
      {"sftp_download", at("missing"), here("x"), "[SFTP(2)] No such file"},
      {"sftp_download", at("keep"), here("no/such/x"), "No such file or directory (os error 2)"},
      {"sftp_download", at("keep"), "/sys/pelko-not-writable", ""},
      {"sftp_download", at("keep"), here("x") + std::string(1, '\0'), "strings passed to WinAPI cannot contain NULs"},
  };
  for (const auto& c : cases) {
    // outcome gives the bare error text for a failure and "ok: " with the answer for a success, so
    // a transfer that wrongly succeeds fails the comparison too.
    auto text = outcome(c.command, transfer(c.command, id, c.from, c.to));
    if (c.want.empty()) {
      EXPECT_TRUE(text.ends_with(")") && text.find("(os error ") != std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.want) << c.command << " " << c.to;
    }
  }
  // The full lists are compared, so a stray "x", a created parent folder or a temporary file on
  // either side would show.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"keep", "locked"}));
  EXPECT_TRUE(names_in("locked").empty());
  EXPECT_EQ(tree_of(local.path()), std::vector<std::string>{"src"});
  EXPECT_FALSE(fs::exists("/sys/pelko-not-writable"));
}

TEST_F(SftpTransfers, ASourceThatShrinksMidwayFailsAndLeavesTheTarget) {
  put("remote-big", "");
  write_random_file(at("remote-big"), 200ull << 20, 4);
  write_bytes(here("target"), "old local");
  write_random_file(here("big"), 200ull << 20, 5);
  put("target", "old target");
  const auto id = connect();
  auto down = start_and_wait_progress("sftp_download",
                                      transfer("sftp_download", id, at("remote-big"), here("target")), at("remote-big"));
  // Cuts the server's file from 200 MiB to 1 MiB under the running download, which then meets the
  // end of the file before the size it set out to copy.
  fs::resize_file(at("remote-big"), 1 << 20);
  auto r = down.get();
  ASSERT_FALSE(r.has_value());
  // Compares the beginning alone, since the message may go on after these words.
  EXPECT_TRUE(r.error().starts_with("Source file shrank during the transfer")) << r.error();
  auto up = start_and_wait_progress("sftp_upload", transfer("sftp_upload", id, here("big"), at("target")), at("target"));
  fs::resize_file(here("big"), 1 << 20);
  r = up.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Source file shrank during the transfer")) << r.error();
  EXPECT_EQ(read_bytes(here("target")), "old local");
  EXPECT_EQ(read_bytes(at("target")), "old target");
  EXPECT_FALSE(has_temporary(root));
  EXPECT_FALSE(has_temporary(local.path()));

  // A source removed midway is still read whole through its open handle:
  // the copy is the file as it was when the transfer opened it.
  write_random_file(at("remote-big"), 200ull << 20, 4);
  const std::string copy = here("copy-of-remote-big");
  // The source is about to be deleted, so a copy is needed to compare with afterwards.
  fs::copy_file(at("remote-big"), copy);
  down = start_and_wait_progress("sftp_download", transfer("sftp_download", id, at("remote-big"), here("target")),
                                 at("remote-big"));
  fs::remove(at("remote-big"));
  EXPECT_EQ(down.get(), Result<Json>(Json()));
  // This download did replace the local target, which is why the part comes after the checks on
  // the old contents.
  EXPECT_TRUE(same_bytes(here("target"), copy));
}

TEST_F(SftpTransfers, AServerKilledMidTransferLeavesTheTargets) {
  put("remote-big", "");
  write_random_file(at("remote-big"), 300ull << 20, 6);
  write_random_file(here("big"), 300ull << 20, 7);
  write_bytes(here("target"), "old local");
  put("target", "old target");
  auto id = connect();
  auto down = start_and_wait_progress("sftp_download",
                                      transfer("sftp_download", id, at("remote-big"), here("target")), at("remote-big"));
  sshd.kill_connections();
  auto r = down.get();
  ASSERT_FALSE(r.has_value());
  // A lost connection shows as a negative code in brackets, unlike a refusal by the server, which
  // reads "[SFTP(n)]".
  EXPECT_TRUE(r.error().starts_with("[-")) << r.error();
  EXPECT_EQ(read_bytes(here("target")), "old local");
  EXPECT_FALSE(has_temporary(local.path()));
  // The session is dropped together with its connection, so the id is dead and the second half has
  // to connect again.
  EXPECT_EQ(outcome("sftp_home", {{"id", id}}), "no such sftp session");

  id = connect();
  auto up = start_and_wait_progress("sftp_upload", transfer("sftp_upload", id, here("big"), at("target")), at("target"));
  sshd.kill_connections();
  r = up.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("[-")) << r.error();
  // The target is untouched. The partial temporary file stays on the server:
  // with the connection gone nothing can remove it.
  EXPECT_EQ(read_bytes(at("target")), "old target");
}

// ---- folders ----

TEST_F(SftpTransfers, FiveThousandFilesUpAndDown) {
  // Passed to call as its own limit, as a walk over 5000 files can take far longer than one
  // request.
  constexpr std::chrono::minutes kManyFilesLimit{10};
  const std::string tree = here("tree");
  // 50 folders with 100 files each make 5000, the odd ones one level deeper in "sub". Sizes run
  // from 0 bytes for d0/f0 to 99 * 37 + 49 = 3712 for d49/f99, so an empty file is among them.
  for (int d = 0; d < 50; ++d) {
    fs::create_directories(tree + "/d" + std::to_string(d) + "/sub");
    for (int f = 0; f < 100; ++f)
      write_bytes(tree + "/d" + std::to_string(d) + (f % 2 ? "/sub" : "") + "/f" + std::to_string(f),
                  std::string(std::size_t(f * 37 + d), char('a' + f % 26)));
  }
  fs::create_directories(tree + "/empty");
  const auto id = connect();
  // 5000 is the number of files; the 101 folders made along the way are not counted.
  EXPECT_EQ(call("sftp_upload_dir", transfer("sftp_upload_dir", id, tree, at("tree")), kManyFilesLimit), Result<Json>(folder_answer(5000)));
  EXPECT_EQ(remote_tree_sums(at("tree")), local_tree_sums(tree));
  // Needs its own check because the checksum lists hold files and would not notice a missing empty
  // folder.
  EXPECT_TRUE(fs::is_directory(at("tree/empty")));
  EXPECT_EQ(call("sftp_download_dir", transfer("sftp_download_dir", id, at("tree"), here("back")), kManyFilesLimit),
            Result<Json>(folder_answer(5000)));
  EXPECT_EQ(local_tree_sums(here("back")), local_tree_sums(tree));
  EXPECT_EQ(tree_of(here("back")), tree_of(tree));
  EXPECT_FALSE(has_temporary(root));
  EXPECT_FALSE(has_temporary(local.path()));

  // Again into the existing folder: files replaced, the refused MKDIRs
  // unreported, the replaced files 0644.
  ::chmod(at("tree/d0/f0").c_str(), 0600);
  EXPECT_EQ(call("sftp_upload_dir", transfer("sftp_upload_dir", id, tree, at("tree") + "/"), kManyFilesLimit), Result<Json>(folder_answer(5000)));
  // The 0600 set above is not kept, unlike in a single file upload, where the replaced file's mode
  // stays.
  EXPECT_EQ(remote_stat(at("tree/d0/f0"), "%a"), "644");
  // 51 are the 50 "d" folders and "empty".
  EXPECT_EQ(names_in("tree").size(), 51u);  // no doubled slash made a stray name
}

// A folder upload keeps several files on their way at once. Cancelled, or
// ended by a file the server refuses, it answers with that, and every file
// is either whole at its target or not there; no temporary file stays.
TEST_F(SftpTransfers, AFolderUploadWithFilesOnTheirWayEndsWholeOrUntouched) {
  const std::string tree = here("many");
  // 400 files of 256 KiB, 100 MiB in all. Each is written with its own number, d * 100 + f, so
  // that data landing in the wrong file would be noticed.
  for (int d = 0; d < 4; ++d) {
    fs::create_directories(tree + "/d" + std::to_string(d));
    for (int f = 0; f < 100; ++f)
      write_random_file(tree + "/d" + std::to_string(d) + "/f" + std::to_string(f), 256 * 1024, d * 100 + f);
  }
  const auto id = connect();
  // Returns how many files arrived. An absent file is fine, a present one must equal its source.
  // The remote folder itself has to exist, or has_temporary throws.
  auto whole_or_absent = [&](const std::string& remote_root) {
    std::size_t whole = 0;
    for (int d = 0; d < 4; ++d)
      for (int f = 0; f < 100; ++f) {
        const std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(f);
        if (!fs::exists(remote_root + name)) continue;
        // The second cmp runs only when the check fails, as the streamed text is not evaluated
        // otherwise; it names the first differing byte.
        EXPECT_TRUE(same_bytes(tree + name, remote_root + name))
            << name << " " << run_process({"cmp", tree + name, remote_root + name}).output;
        ++whole;
      }
    EXPECT_FALSE(has_temporary(remote_root));
    return whole;
  };

  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto done = answer->get_future();
  // Dispatched by hand because the signal to wait for is a finished file at its target and not a
  // progress event. That guarantees the "at least one whole file" below.
  app.dispatch("sftp_upload_dir", transfer("sftp_upload_dir", id, tree, at("many"), 77),
               [answer](Result<Json> r) { answer->set_value(std::move(r)); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(at("many/d0/f0")) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 77}}), Result<Json>(Json()));
  EXPECT_EQ(done.get(), Result<Json>(std::unexpected(std::string(kCancelled))));
  const std::size_t cancelled_whole = whole_or_absent(at("many"));
  EXPECT_GE(cancelled_whole, 1u);
  // Fewer than 400 shows that the cancel really stopped the walk and did not arrive after the last
  // file.
  EXPECT_LT(cancelled_whole, 400u);

  // One folder the server may not write to: the walk ends with its refusal.
  folder("refused");
  // The folder exists beforehand, so the refusal comes from the files that cannot be created in
  // it.
  folder("refused/d2", 0555);
  EXPECT_EQ(call("sftp_upload_dir", transfer("sftp_upload_dir", id, tree, at("refused"))),
            Result<Json>(std::unexpected(std::string("[SFTP(3)] Permission denied"))));
  // The number is ignored, as it depends on how far the walk got; the checks inside are what
  // matters.
  whole_or_absent(at("refused"));
  EXPECT_TRUE(names_in("refused/d2").empty());
  // The connection goes on.
  EXPECT_EQ(call("sftp_upload_dir", transfer("sftp_upload_dir", id, tree + "/d3", at("again"))),
            Result<Json>(folder_answer(100)));
}

TEST_F(SftpTransfers, ADeepRemoteTreeStopsBelow32Levels) {
  std::string path = "deep";
  folder(path);
  for (int level = 1; level <= 33; ++level) {
    // The file in the folder at depth n holds n + 1: deep/file is "1", deep/l1/file is "2". The
    // loop at the end relies on this numbering.
    put(path + "/file", std::to_string(level));
    path += "/l" + std::to_string(level);
    folder(path);
  }
  put(path + "/file", "33");
  const auto id = connect();
  EXPECT_EQ(outcome("sftp_download_dir", transfer("sftp_download_dir", id, at("deep"), here("deep"))),
            "Directory nesting exceeds 32 levels; not descending further (possible symlink cycle)");
  // Walked depth first in the server's order: whatever the walk met before
  // the deepest folder arrived whole; folders down to level 32 were made,
  // level 33 was not.
  std::string local_path = here("deep");
  for (int level = 1; level <= 33; ++level) {
    // Whether a file was fetched before the walk went deeper depends on the order of the server's
    // listing, so its absence is accepted and only its content is checked.
    if (fs::exists(local_path + "/file")) {
      EXPECT_EQ(read_bytes(local_path + "/file"), std::to_string(level));
    }
    // Leaves before the path is extended, so local_path still names the folder l32 and the check
    // below looks for l33 inside it.
    if (level == 33) break;
    local_path += "/l" + std::to_string(level);
    EXPECT_TRUE(fs::is_directory(local_path)) << level;
  }
  EXPECT_FALSE(fs::exists(local_path + "/l33"));
  EXPECT_FALSE(has_temporary(local.path()));
}

TEST_F(SftpTransfers, NamesThatDifferOnlyInCase) {
  folder("case");
  put("case/Readme.md", "first");
  put("case/README.md", "second");
  folder("case/sub");
  const auto id = connect();
  // This file system tells the names apart: both arrive.
  EXPECT_EQ(call("sftp_download_dir", transfer("sftp_download_dir", id, at("case"), here("one"))),
            Result<Json>(folder_answer(2)));
  EXPECT_EQ(read_bytes(here("one/Readme.md")), "first");
  EXPECT_EQ(read_bytes(here("one/README.md")), "second");
  // A second time, over both: still two files here.
  put("case/Readme.md", "first again");
  // The files from the first run are already there, and they must be replaced rather than taken
  // for a collision.
  EXPECT_EQ(call("sftp_download_dir", transfer("sftp_download_dir", id, at("case"), here("one"))),
            Result<Json>(folder_answer(2)));
  EXPECT_EQ(read_bytes(here("one/Readme.md")), "first again");
  EXPECT_EQ(read_bytes(here("one/README.md")), "second");
  EXPECT_FALSE(sftp::folds_case(here("one")));
  // tree_of sorts by byte, and capitals come before small letters, hence README.md before
  // Readme.md.
  EXPECT_EQ(tree_of(here("one")), (std::vector<std::string>{"README.md", "Readme.md", "sub"}));
}

// On a disk that folds case the two names are one file: the second is
// refused by its name. A tmpfs mounted with "casefold" is such a disk.
TEST_F(SftpTransfers, NamesThatDifferOnlyInCaseOnADiskThatFoldsCase) {
  folder("case");
  put("case/Readme.md", "first");
  put("case/README.md", "second");
  fs::create_directories(here("folding"));
  // Mounting needs the privilege to do so and a kernel that knows the option; without either the
  // test is skipped, not failed.
  if (run_process({"mount", "-t", "tmpfs", "-o", "casefold,size=8m", "pelko-test", here("folding")}).status != 0)
    GTEST_SKIP() << "no tmpfs with casefold here";
  // Unmounts on every way out of the test, the skip below included. It is created after the mount
  // succeeded, and as a local of the test body it goes before the fixture's `local` does.
  struct Unmount {
    std::string path;
    ~Unmount() { run_process({"umount", path}); }
  } unmount{here("folding")};
  // The casefold flag can be set on an empty folder only, so the folder is made and flagged before
  // anything is downloaded into it.
  fs::create_directories(here("folding/cf"));
  if (run_process({"chattr", "+F", here("folding/cf")}).status != 0) GTEST_SKIP() << "no casefold folders here";
  EXPECT_TRUE(sftp::folds_case(here("folding/cf")));
  const auto id = connect();
  auto text = outcome("sftp_download_dir", transfer("sftp_download_dir", id, at("case"), here("folding/cf")));
  // The name that comes second is the one refused, and the server's listing order decides which
  // that is.
  EXPECT_TRUE(text == "Case-colliding remote names would overwrite one local file on this filesystem: README.md" ||
              text == "Case-colliding remote names would overwrite one local file on this filesystem: Readme.md")
      << text;
  // The file that came first stays, as the walk ends at the second and does not undo earlier work.
  EXPECT_EQ(tree_of(here("folding/cf")).size(), 1u);
}

TEST_F(SftpTransfers, LinksAreNeverWalkedAsFolders) {
  folder("src");
  put("src/file", "f");
  folder("src/real");
  put("src/real/inner", "i");
  link("file", "src/to-file");
  const auto id = connect();
  // A link to a file is fetched as a file.
  EXPECT_EQ(outcome("sftp_download_dir", transfer("sftp_download_dir", id, at("src"), here("got"))), "ok: " + folder_answer(3).dump());
  EXPECT_EQ(read_bytes(here("got/to-file")), "f");
  EXPECT_FALSE(fs::is_symlink(here("got/to-file")));
  // A local link to a folder is handed to the file upload, which cannot read
  // a folder: the walk ends with that text.
  fs::create_directories(here("up/real"));
  fs::create_directory_symlink("real", here("up/link"));
  auto text = outcome("sftp_upload_dir", transfer("sftp_upload_dir", id, here("up"), at("up")));
  EXPECT_EQ(text, "Is a directory (os error 21)");
  EXPECT_FALSE(has_temporary(root));
}

TEST_F(SftpTransfers, ACancelledFolderTransferStopsBetweenEntries) {
  fs::create_directories(here("few"));
  for (int i = 0; i < 5; ++i) write_bytes(here("few/f" + std::to_string(i)), "x");
  fs::create_directories(here("none"));
  const auto id = connect();
  ASSERT_EQ(call("sftp_cancel", {{"id", id}, {"token", 9}}), Result<Json>(Json()));
  EXPECT_EQ(outcome("sftp_upload_dir", transfer("sftp_upload_dir", id, here("few"), at("few"), 9)), kCancelled);
  EXPECT_TRUE(fs::is_directory(at("few")));  // the MKDIR came first
  EXPECT_TRUE(names_in("few").empty());
  // The same cancelled token stops nothing here: the cancel is noticed at an entry, and an empty
  // folder has none.
  EXPECT_EQ(call("sftp_upload_dir", transfer("sftp_upload_dir", id, here("none"), at("none"), 9)),
            Result<Json>(folder_answer(0)));
  // An empty source folder succeeds all the same.
  EXPECT_EQ(call("sftp_download_dir", transfer("sftp_download_dir", id, at("few"), here("again"), 9)),
            Result<Json>(folder_answer(0)));
}

// ---- names a server sends ----

TEST(SftpFolderNames, ServerNamesAreUsedOnlyAsOneComponent) {
  auto entry = [](std::string name, bool dir) {
    sftp::RemoteEntry e;
    e.name = std::move(name);
    // The permissions count only if this flag says the server sent them; without it the entry
    // would look like one of unknown type.
    e.attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    e.attrs.permissions = dir ? 040755 : 0100644;
    return e;
  };
  // Takes the raw mode so that the type bits can be chosen: 0010000 is a FIFO, 0140000 a socket,
  // 0020000 and 0060000 devices, 0120000 a link.
  auto typed = [](std::string name, std::uint32_t mode) {
    sftp::RemoteEntry e;
    e.name = std::move(name);
    e.attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    e.attrs.permissions = mode;
    return e;
  };
  struct Case {
    sftp::RemoteEntry entry;
    sftp::EntryAction action;
  };
  // "." and ".." are refused as whole names, so "..x" passes. A link is planned as a file, and so
  // is an entry without any attributes. The name with a zero byte needs its length given, or it
  // would end after "a".
  const std::vector<Case> cases = {
      {entry("../x", false), sftp::EntryAction::Skip},   {entry("a/b", true), sftp::EntryAction::Skip},
      {entry("/etc/x", false), sftp::EntryAction::Skip}, {entry(".", true), sftp::EntryAction::Skip},
      {entry("..", true), sftp::EntryAction::Skip},      {entry("", false), sftp::EntryAction::Skip},
      {entry(std::string("a\0b", 3), false), sftp::EntryAction::Skip},
      {entry("ok", false), sftp::EntryAction::File},     {entry("dir", true), sftp::EntryAction::Folder},
      {entry("..x", false), sftp::EntryAction::File},    {entry("back\\slash", false), sftp::EntryAction::File},
      {entry("\xff\xfe", false), sftp::EntryAction::File},
      {typed("pipe", 0010644), sftp::EntryAction::Skip}, {typed("sock", 0140755), sftp::EntryAction::Skip},
      {typed("tty", 0020620), sftp::EntryAction::Skip},  {typed("disk", 0060660), sftp::EntryAction::Skip},
      {typed("link", 0120777), sftp::EntryAction::File}, {sftp::RemoteEntry{"bare", {}}, sftp::EntryAction::File},
  };
  for (const auto& c : cases) {
    auto plan = sftp::plan_entry("/srv", c.entry);
    EXPECT_EQ(plan.action, c.action) << c.entry.name;
    // A message is present exactly when the entry is skipped, so nothing is dropped silently and
    // nothing is reported for a copied entry.
    EXPECT_EQ(plan.message.empty(), c.action != sftp::EntryAction::Skip) << plan.message;
  }
  EXPECT_EQ(sftp::plan_entry("/srv", entry("../x", false)).message,
            "folder download skipped \"../x\" in /srv: a name holding \"/\" is never used as a local file name");
  // The same wording that a folder transfer gives as "reason" in its skipped list.
  EXPECT_EQ(sftp::plan_entry("/srv", typed("pipe", 0010644)).reason, "a FIFO");
}

TEST(SftpTransferNames, DisplayNamesAndTemporaryPaths) {
  // A slash at the end is dropped, but a path ending in ".." has no usable last name and is shown
  // whole. A backslash is an ordinary character, and the invalid byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/home/u/file.txt", "file.txt"}, {"/home/u/dir/", "dir"}, {"/", "/"},   {"", ""},
      {"/a/..", "/a/.."},               {"name", "name"},        {"a\\b", "a\\b"}, {"/x/\xff", "\uFFFD"}};
  for (auto& [path, name] : names) EXPECT_EQ(sftp::transfer_display_name(path), name) << path;
  EXPECT_TRUE(sftp::download_temporary("/tmp/dir/file").starts_with("/tmp/dir/.pelko-partial-"));
  // The folder and prefix are followed by 36 characters, and the target's own name is not among
  // them.
  EXPECT_EQ(sftp::download_temporary("/tmp/dir/file").size(), std::string("/tmp/dir/.pelko-partial-").size() + 36);
  // Without a folder in the path the name stays in front, so this form does not start with a dot.
  EXPECT_TRUE(sftp::download_temporary("file").starts_with("file.pelko-partial-"));
  // Two calls for one target must differ, or two transfers to it at the same time would write into
  // one temporary file.
  EXPECT_NE(sftp::download_temporary("/a/b"), sftp::download_temporary("/a/b"));
}

}  // namespace
