#include "recordings/recordings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "config/config_dir.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"
#include "util/encoding.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::recordings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoConfigDirectory = "No config directory";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kOversized = "Unsafe or oversized recording file";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kInvalidId = "Invalid recording ID";
constexpr std::string_view kIdMismatch = "Recording ID mismatch";
constexpr std::string_view kPrunedOnSave =
    "Recording exceeded retention limits; delete another recording before retrying";

PoisonableLock recordings_lock;

// What a listing learnt of a recording file, reused while the file is the
// same: the same inode with the same size and times. Any write, rename,
// chmod or new link changes its change time, so a file changed by anyone
// is read and checked again. Guarded by `recordings_lock`.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}
struct KnownFile {
  FileIdentity identity;
  std::optional<Json> summary;
  std::uint64_t started_at = 0;
};
std::map<std::string, KnownFile>& known_files() {
  static std::map<std::string, KnownFile> files;
  return files;
}

// The folder locked against the other instances of the program (this
// process's own commands are serialised by `recordings_lock` first), so that
// no listing removes a temporary file another instance is still writing.
struct LockedFolder {
  fs::path path;
  platform::UniqueFd fd;
};

std::unexpected<std::string> system_failure(int err = errno) { return std::unexpected(os_error_text(err)); }
template <class T>
std::unexpected<std::string> failure_of(const OsResult<T>& r) { return std::unexpected(r.error().text); }

// The extension is the text after the last "."; a name without one, or whose
// only "." is its first character, has none.
struct NameParts {
  std::string_view stem, extension;
  bool has_extension = false;
};
NameParts split_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Oldest first: startedAt, then the file name byte by byte.
bool older(const RecordingEntry& a, const RecordingEntry& b) {
  if (a.started_at != b.started_at) return a.started_at < b.started_at;
  return a.path.filename().native() < b.path.filename().native();
}

}  // namespace

Result<PoisonableLock::Guard> PoisonableLock::lock() {
  Guard guard(*this);
  if (poisoned_) return fail(std::string(kPoisoned));
  return guard;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  for (std::size_t i : {8, 13, 18, 23})
    if (s[i] != '-') return false;
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
         is_hex(s.substr(24, 12));
}

Json recording_summary(const Cast& c, std::uint64_t size_bytes) {
  Json out{{"cols", c.cols},      {"durationMs", c.duration_ms}, {"id", c.id},
           {"rows", c.rows},      {"sizeBytes", size_bytes},     {"source", c.source},
           {"startedAt", c.started_at}, {"truncated", c.truncated}, {"version", c.version}};
  if (c.host) out["host"] = *c.host;
  return out;
}

namespace {

Result<LockedFolder> lock_recordings_dir() {
  if (!platform::config_home()) return fail(std::string(kNoConfigDirectory));
  auto config = config::config_dir();
  if (!config) return std::unexpected(config.error());
  fs::path folder = *config / "recordings";
  auto fd = platform::ensure_private_folder(folder);
  if (!fd) return failure_of(fd);
  while (::flock(fd->get(), LOCK_EX) != 0)
    if (errno != EINTR) return system_failure();
  return LockedFolder{std::move(folder), std::move(*fd)};
}

}  // namespace

Result<fs::path> recordings_dir() {
  auto locked = lock_recordings_dir();
  if (!locked) return std::unexpected(locked.error());
  return locked->path;
}

Result<std::string> read_recording_file(const fs::path& path) {
  auto fd = platform::open_private_existing(path, platform::Expect::File);
  if (!fd) return failure_of(fd);
  auto bytes = platform::read_at_most(fd->get(), kMaxRecordingTextBytes + 1);
  if (!bytes) return failure_of(bytes);
  // The size first: a file cut at the limit may end inside a character.
  if (bytes->size() > kMaxRecordingTextBytes) return fail(std::string(kOversized));
  if (!valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return std::move(*bytes);
}

Result<std::vector<RecordingEntry>> list_and_prune_recordings(const fs::path& folder) {
  auto listing = platform::FolderListing::open(folder);
  if (!listing) return failure_of(listing);
  const int dir_fd = listing->fd();
  std::vector<RecordingEntry> entries;
  std::vector<FileIdentity> identities;  // of entries[i], in listing order
  for (;;) {
    auto next = listing->next();
    if (!next) return failure_of(next);
    if (!*next) break;
    const std::string name(**next);
    NameParts parts = split_name(name);
    if (!parts.has_extension) continue;
    if (parts.extension == "tmp") {
      // Left by a save that never finished (a save in this process holds
      // the lock, so none is being written now).
      if (is_uuid_text(parts.stem) && unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return system_failure();
      continue;
    }
    if (parts.extension != "cast") continue;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_failure();
    if (!S_ISREG(st.st_mode)) continue;  // folders, links and devices are not recordings
    RecordingEntry entry{folder / name, std::nullopt, 0, static_cast<std::uint64_t>(st.st_size)};
    const FileIdentity identity = identity_of(st);
    if (auto known = known_files().find(entry.path.native());
        known != known_files().end() && known->second.identity == identity) {
      entry.summary = known->second.summary;
      entry.started_at = known->second.started_at;
    } else if (auto text = read_recording_file(entry.path)) {
      if (auto cast = parse_cast_recording(*text); cast && cast->id == parts.stem) {
        entry.summary = recording_summary(*cast, entry.size);
        entry.started_at = cast->started_at;
      }
    }
    entries.push_back(std::move(entry));
    identities.push_back(identity);
  }

  // What was read is known from now on, until pruned or changed.
  std::map<std::string, KnownFile> known;
  for (std::size_t i = 0; i < entries.size(); ++i)
    known.emplace(entries[i].path.native(), KnownFile{identities[i], entries[i].summary, entries[i].started_at});
  std::sort(entries.begin(), entries.end(), older);
  std::size_t count = entries.size();
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  std::size_t pruned = 0;
  while (pruned < entries.size() && (count > kMaxStoredRecordings || total > kMaxStoredRecordingBytes)) {
    --count;
    total -= entries[pruned].size;
    ++pruned;
  }
  for (std::size_t i = 0; i < pruned; ++i) {
    known.erase(entries[i].path.native());
    if (::unlink(entries[i].path.c_str()) != 0 && errno != ENOENT) {
      known_files() = std::move(known);
      return system_failure();
    }
  }
  known_files() = std::move(known);
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(pruned));
  std::reverse(entries.begin(), entries.end());
  return entries;
}

Result<void> recording_save(const std::string& raw) {
  auto cast = parse_cast_recording(raw);
  if (!cast) return std::unexpected(cast.error());
  auto guard = recordings_lock.lock();
  if (!guard) return std::unexpected(guard.error());
  auto locked = lock_recordings_dir();
  if (!locked) return std::unexpected(locked.error());
  const fs::path& folder = locked->path;
  if (auto before = list_and_prune_recordings(folder); !before) return std::unexpected(before.error());
  fs::path target = folder / (cast->id + ".cast");
  fs::path temporary = folder / (uuid_v4() + ".tmp");
  // A folder flush that failed after the rename leaves the recording in
  // place: the save goes on with retention, then reports that flush.
  auto written = platform::write_private_file(target, temporary, raw);
  if (!written && !written.error().replaced) return fail(written.error().text());
  // The text was checked above: the listing after need not read it back.
  if (struct stat st; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    known_files()[target.native()] = KnownFile{identity_of(st), recording_summary(*cast, std::uint64_t(st.st_size)),
                                               cast->started_at};
  auto after = list_and_prune_recordings(folder);
  if (!after) return std::unexpected(after.error());
  const std::string file_name = cast->id + ".cast";
  bool kept = std::any_of(after->begin(), after->end(),
                          [&](const RecordingEntry& e) { return e.path.filename().native() == file_name; });
  if (!kept) return fail(std::string(kPrunedOnSave));
  if (!written) return fail(written.error().text());
  return {};
}

Result<Json> recording_list() {
  auto guard = recordings_lock.lock();
  if (!guard) return std::unexpected(guard.error());
  auto locked = lock_recordings_dir();
  if (!locked) return std::unexpected(locked.error());
  auto entries = list_and_prune_recordings(locked->path);
  if (!entries) return std::unexpected(entries.error());
  Json out = Json::array();
  for (auto& e : *entries)
    if (e.summary) out.push_back(std::move(*e.summary));
  return out;
}

Result<std::string> recording_load(const std::string& id) {
  if (!valid_recording_id(id)) return fail(std::string(kInvalidId));
  auto guard = recordings_lock.lock();
  if (!guard) return std::unexpected(guard.error());
  auto locked = lock_recordings_dir();
  if (!locked) return std::unexpected(locked.error());
  auto text = read_recording_file(locked->path / (id + ".cast"));
  if (!text) return text;
  auto cast = parse_cast_recording(*text);
  if (!cast) return std::unexpected(cast.error());
  if (cast->id != id) return fail(std::string(kIdMismatch));
  return text;
}

Result<void> recording_delete(const std::string& id) {
  if (!valid_recording_id(id)) return fail(std::string(kInvalidId));
  auto guard = recordings_lock.lock();
  if (!guard) return std::unexpected(guard.error());
  auto locked = lock_recordings_dir();
  if (!locked) return std::unexpected(locked.error());
  if (::unlink((locked->path / (id + ".cast")).c_str()) != 0 && errno != ENOENT) return system_failure();
  return {};
}

}  // namespace pelko_lib::recordings
