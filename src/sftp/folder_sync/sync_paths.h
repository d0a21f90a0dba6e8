#pragma once
// Folder sync's view of both trees: relative paths checked piece by piece,
// roots whose every folder is checked to be a real folder (no link on the
// way), and `SyncEntry` records of one object examined without following
// links. Remote work runs inside a held `SftpWork`; the local side is this
// machine's file system. Nothing is kept between calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/lstat_batch.h"
#include "sftp/sftp_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr std::string_view kUnsafeRelativeText = "Unsafe relative sync path";
inline constexpr std::string_view kNotDirectoryText = "Sync path must be a directory, without symlinks";

// One object of a sync tree. `kind`: "file", "directory" or "unsupported"
// (links, devices, FIFOs, sockets, remote objects without permissions).
struct SyncEntry {
  std::string path;        // relative to its root
  std::uint64_t size = 0;  // files only
  std::uint64_t mtime = 0; // milliseconds; 0 unknown
  std::string kind = "file";
  bool operator==(const SyncEntry&) const = default;
};
Json to_json(const SyncEntry& entry);  // {path, size, mtime, kind}
Json to_json(const std::vector<SyncEntry>& entries);
// A snapshot inside a request: path, size, mtime required; kind optional.
Result<SyncEntry> parse_sync_entry(const Json& value);

// The pieces of a relative sync path: no NUL, no piece empty, "." or "..".
// (A backslash is an ordinary character of a name here.)
Result<std::vector<std::string>> check_relative_sync_path(std::string_view path);

// One tree: this machine's files, or the connection's.
class SyncSide {
 public:
  static SyncSide local() { return SyncSide(nullptr); }
  static SyncSide remote(SftpWork& work) { return SyncSide(&work); }
  bool is_remote() const { return work_ != nullptr; }
  SftpWork& work() const { return *work_; }

  // The object at `full` as a `SyncEntry` named `relative`; nothing when
  // nothing is there.
  Result<std::optional<SyncEntry>> entry(const std::string& full, const std::string& relative) const;
  // One folder level (0755 on the server).
  Result<void> make_folder(const std::string& full) const;
  // A folder's member names, not "." and "..", in the order read. The
  // attributes a server's folder read carries are not used: what a server
  // puts there is its own choice (some follow links), so every member is
  // examined on its own with `entry`.
  Result<std::vector<std::string>> members(const std::string& folder) const;

 private:
  explicit SyncSide(SftpWork* work) : work_(work) {}
  SftpWork* work_;
};

// The entry of a remote object's own attributes (an LSTAT's answer).
Result<SyncEntry> remote_entry_of(const LIBSSH2_SFTP_ATTRIBUTES& attrs, const std::string& relative);

// `root` (absolute; every folder on it a real folder) joined with
// `relative`; with `create`, missing folders above the last piece are made.
Result<std::string> resolve_sync_path(const SyncSide& side, const std::string& root, const std::string& relative,
                                      bool create);

// The object `relative` below `root` as it is now: every folder on the way
// checked, a missing one meaning the object is absent.
Result<std::optional<SyncEntry>> sync_entry_now(const SyncSide& side, const std::string& root,
                                                const std::string& relative);

// The paths `sync_entry_now` examines for `relative`, from the root's first
// folder down to the object itself; none for a root or path that it
// refuses (a relative root, a "..", a bad piece).
std::vector<std::string> sync_entry_walk(const std::string& root, const std::string& relative);
// `sync_entry_now` on the server, from the answers to LSTATs of the paths of
// `sync_entry_walk`, sent along with other requests.
Result<std::optional<SyncEntry>> remote_entry_from_walk(const std::string& root, const std::string& relative,
                                                        const std::vector<LstatAnswer>& answers);

// Success only for a present "directory".
Result<void> sync_not_directory_error(const std::optional<SyncEntry>& entry);

std::string join_sync_path(std::string_view base, std::string_view piece);

// Tests only: called with the folder's full path after a listing has read
// its names and before it examines them (so a test can take a name away in
// between). Set it while no listing runs; an empty function is no pause.
void set_sync_list_pause(std::function<void(const std::string& folder)> pause);
void sync_list_pause(const std::string& folder);

}  // namespace pelko_lib::sftp
