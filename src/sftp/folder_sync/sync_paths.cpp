/*
 * Turns a root and a relative path into a list of paths, examines them on the local disk or over
 * SFTP, and judges the answers from the top folder down. The root is split by root_folders and the
 * rest by check_relative_sync_path; examine_all then gives one answer per path. Answers are
 * matched to paths by position, so both lists must keep the same order and length. After the test
 * for an absolute root, failures are reported in a fixed order: root folders, a ".." in the root,
 * a bad relative path, then what lies below the root.
 */
#include "sftp/folder_sync/sync_paths.h"

#include <sys/stat.h>

#include <limits>

#include "lib/args.h"
#include "platform/folder_listing.h"
#include "sftp/lstat_batch.h"
#include "sftp/remote_ops.h"
#include "util/os_error.h"

namespace pelko_lib::sftp {
namespace {

constexpr mode_t kNewLocalFolderMode = 0777;  // less the umask
constexpr long kNewRemoteFolderMode = 0755;

// ENOTDIR counts as missing too: if "a" is a plain file, examining "a/b" finds nothing there,
// which is an answer and not a failure.
bool local_missing(int code) { return code == ENOENT || code == ENOTDIR; }

// Whole milliseconds, rounded down: 1 s and 500000000 ns give 1000 + 500 = 1500. A time before
// 1970 becomes 0, the value for unknown, because the cast to unsigned would turn it into a huge
// one.
std::uint64_t local_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

Result<std::optional<SyncEntry>> local_sync_entry(const std::string& full, const std::string& relative) {
  // c_str() would end at the first NUL, so lstat would examine a shorter, different path.
  if (has_nul(full)) return fail(std::string(kNulInPathText));
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) {
    if (local_missing(errno)) return std::optional<SyncEntry>();
    return fail(os_error_text(errno));
  }
  SyncEntry e;
  e.path = relative;
  // lstat describes a link itself, so a link is neither regular nor a directory here and becomes
  // "unsupported", whatever it points to.
  e.kind = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "directory" : "unsupported";
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.mtime = local_mtime_ms(st);
  return e;
}

// The entry of remote attributes (those of the object itself).
Result<SyncEntry> entry_of_attributes(const Attributes& a, const std::string& relative) {
  SyncEntry e;
  e.path = relative;
  e.kind = is_regular(a) ? "file" : is_directory(a) ? "directory" : "unsupported";
  if (e.kind == "file") {
    // The size is an optional attribute in SFTP. Taking a missing one as 0 would make the file
    // look empty, so the entry fails instead.
    if (!(a.flags & LIBSSH2_SFTP_ATTR_SIZE)) return fail("Remote file size is unavailable");
    e.size = a.filesize;
  }
  const std::uint64_t seconds = mtime_or_zero(a);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Remote times are whole seconds, so 1700000000 becomes 1700000000000. The division tests for
  // overflow before multiplying, and a value too large is held at the maximum and does not wrap.
  e.mtime = seconds > kMax / 1000 ? kMax : seconds * 1000;
  return e;
}

Result<std::optional<SyncEntry>> remote_sync_entry(SftpWork& work, const std::string& full,
                                                   const std::string& relative) {
  auto attrs = lstat_if_present(work, full);
  if (!attrs) return std::unexpected(attrs.error());
  // Two layers: the outer result says whether the question was answered, the inner optional
  // whether an object is there. An absent object is a success with nothing in it.
  if (!*attrs) return std::optional<SyncEntry>();
  auto e = entry_of_attributes(**attrs, relative);
  if (!e) return std::unexpected(e.error());
  return std::optional<SyncEntry>(std::move(*e));
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned numbers have already returned, so what is left here is a signed integer such as -1:
  // right type, wrong value. A fraction or a string falls through to the type error.
  if (v.is_number_integer()) return fail(lib::invalid_value(v, "u64"));
  return fail(lib::invalid_type(v, "u64"));
}

}  // namespace

Result<SyncEntry> remote_entry_of(const Attributes& attrs, const std::string& relative) {
  return entry_of_attributes(attrs, relative);
}

Json to_json(const SyncEntry& e) {
  return Json{{"path", e.path}, {"size", e.size}, {"mtime", e.mtime}, {"kind", e.kind}};
}

Json to_json(const std::vector<SyncEntry>& entries) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

Result<SyncEntry> parse_sync_entry(const Json& v) {
  if (!v.is_object()) return fail(lib::invalid_type(v, "struct Entry"));
  SyncEntry e;
  // Zero is a valid size and mtime, so the values alone can't show whether a field was given.
  // Unknown keys are passed over, and kind keeps its default "file" when absent.
  bool has_path = false, has_size = false, has_mtime = false;
  for (auto& [key, value] : v.items()) {
    if (key == "path") {
      if (!value.is_string()) return fail(lib::invalid_type(value, "a string"));
      e.path = value.get<std::string>();
      has_path = true;
    } else if (key == "size" || key == "mtime") {
      auto n = read_u64(value);
      if (!n) return std::unexpected(n.error());
      (key == "size" ? e.size : e.mtime) = *n;
      (key == "size" ? has_size : has_mtime) = true;
    } else if (key == "kind") {
      if (!value.is_string()) return fail(lib::invalid_type(value, "a string"));
      e.kind = value.get<std::string>();
    }
  }
  if (!has_path) return fail("missing field `path`");
  if (!has_size) return fail("missing field `size`");
  if (!has_mtime) return fail("missing field `mtime`");
  return e;
}

Result<std::vector<std::string>> check_relative_sync_path(std::string_view path) {
  std::vector<std::string> pieces;
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kUnsafeRelativeText));
  // For "a/b.txt" the first slash is at 1, giving "a"; start becomes 2, no slash follows, and
  // "b.txt" ends the loop. The empty path, "/a", "a//b" and "a/" each produce an empty piece and
  // are refused. A success therefore holds at least one piece, which callers rely on when they
  // take the last one.
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return fail(std::string(kUnsafeRelativeText));
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::string join_sync_path(std::string_view base, std::string_view piece) {
  std::string out(base);
  // Adds a slash only where needed: "/" and "a" give "/a", "/srv" and "a" give "/srv/a". An empty
  // base is treated as "/".
  if (out.empty() || out.back() != '/') out += '/';
  out += piece;
  return out;
}

Result<std::optional<SyncEntry>> SyncSide::entry(const std::string& full, const std::string& relative) const {
  return work_ ? remote_sync_entry(*work_, full, relative) : local_sync_entry(full, relative);
}

Result<void> SyncSide::make_folder(const std::string& full) const {
  if (work_) return sftp::make_folder(*work_, full, kNewRemoteFolderMode);
  // Makes one level only, so the parent must exist. A folder that is already there is a failure
  // (EEXIST), not a success.
  if (::mkdir(full.c_str(), kNewLocalFolderMode) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::vector<std::string>> SyncSide::members(const std::string& folder) const {
  std::vector<std::string> out;
  if (work_) {
    auto entries = read_dir_entries(*work_, folder);
    if (!entries) return std::unexpected(entries.error());
    out.reserve(entries->size());
    for (auto& e : *entries) out.push_back(std::move(e.name));
    return out;
  }
  auto listing = platform::FolderListing::open(folder);
  if (!listing) return fail(listing.error().text);
  for (;;) {
    auto next = listing->next();
    // A failure partway through discards the names read so far, so a caller never takes a partial
    // listing for a whole one.
    if (!next) return fail(next.error().text);
    if (!*next) return out;
    out.emplace_back(**next);
  }
}

namespace {
std::function<void(const std::string&)>& list_pause() {
  // One function object shared by the setter and the caller through the returned reference. No
  // lock guards it, hence the rule that it is set while no listing runs.
  static std::function<void(const std::string&)> pause;
  return pause;
}
}  // namespace

void set_sync_list_pause(std::function<void(const std::string& folder)> pause) { list_pause() = std::move(pause); }

void sync_list_pause(const std::string& folder) {
  // Calling an empty std::function throws, so an unset pause is tested for first.
  if (list_pause()) list_pause()(folder);
}

Result<void> sync_not_directory_error(const std::optional<SyncEntry>& entry) {
  // A missing object, a link and a plain file all get the same refusal text.
  if (entry && entry->kind == "directory") return {};
  return fail(std::string(kNotDirectoryText));
}

namespace {

using Examined = Result<std::optional<SyncEntry>>;

// Each of `paths` examined without following links, in order. On the server
// their requests travel together (`lstat_batch`): the walks below examine
// every folder on a path, and one after another each was a round trip. An
// answer past the first failure is never looked at, so the outcome is that
// of examining them in turn.
std::vector<Examined> examine_all(const SyncSide& side, const std::vector<std::string>& paths,
                                  const std::string& relative) {
  std::vector<Examined> out;
  out.reserve(paths.size());
  // A batch saves round trips only for several paths on the server; otherwise each path is simply
  // examined in turn.
  if (!side.is_remote() || paths.size() < 2) {
    for (const auto& p : paths) out.push_back(side.entry(p, relative));
    return out;
  }
  for (const auto& p : paths)
    if (auto checked = remote_path(p); !checked) {
      // Refused before anything is sent: in turn, as the walk meets it.
      for (const auto& q : paths) out.push_back(side.entry(q, relative));
      return out;
    }
  auto answers = lstat_batch(side.work(), paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!answers) {
      // When the batch fails as a whole, its error is repeated for each path, so the result still
      // has one element per path for callers that index it.
      out.push_back(std::unexpected(answers.error()));
      continue;
    }
    auto& answer = (*answers)[i];
    if (!answer) {
      out.push_back(std::unexpected(answer.error()));
    } else if (!*answer) {
      out.push_back(std::optional<SyncEntry>());
    } else if (auto e = remote_entry_of(**answer, relative); !e) {
      out.push_back(std::unexpected(e.error()));
    } else {
      out.push_back(std::optional<SyncEntry>(std::move(*e)));
    }
  }
  return out;
}

// The root's folders from "/" down, or the failure that stops the walk
// before a ".." (which fails once the folders before it are checked).
struct RootWalk {
  std::vector<std::string> folders;
  bool dot_dot = false;
};
// Needs an absolute root, since the first character is skipped unread. "/srv//data/." gives "/srv"
// and "/srv/data": empty and "." components are dropped. "/" gives no folders, and "/a/../b" gives
// "/a" with dot_dot set.
RootWalk root_folders(const std::string& root) {
  RootWalk walk;
  std::string path = "/";
  for (std::size_t start = 1; start <= root.size();) {
    auto slash = root.find('/', start);
    if (slash == std::string::npos) slash = root.size();
    std::string_view component(root.data() + start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      walk.dot_dot = true;
      break;
    }
    path = join_sync_path(path, component);
    walk.folders.push_back(path);
  }
  return walk;
}

}  // namespace

Result<std::string> resolve_sync_path(const SyncSide& side, const std::string& root, const std::string& relative,
                                      bool create) {
  if (root.empty() || root.front() != '/') return fail("Sync root must be absolute");
  // The root and every folder above it: real folders, no link, no "..".
  RootWalk walk = root_folders(root);
  // Taken before the folders below the root are appended: indexes under it belong to the root, and
  // piece i lies at root_count + i. With root "/srv/data" and relative "a/b/c.txt", four folders
  // are examined, root_count is 2, and "/srv/data/a" is at index 2.
  const std::size_t root_count = walk.folders.size();
  std::string path = root_count ? walk.folders.back() : "/";
  Result<std::vector<std::string>> pieces = std::vector<std::string>{};
  if (!walk.dot_dot && !relative.empty()) {
    // A refusal is kept in pieces and not returned yet, so that a fault in the root's folders is
    // reported first.
    pieces = check_relative_sync_path(relative);
    if (pieces)
      for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
        path = join_sync_path(path, (*pieces)[i]);
        walk.folders.push_back(path);
      }
  }
  auto examined = examine_all(side, walk.folders, "");
  for (std::size_t i = 0; i < root_count; ++i) {
    if (!examined[i]) return std::unexpected(examined[i].error());
    if (auto d = sync_not_directory_error(*examined[i]); !d) return std::unexpected(d.error());
  }
  if (walk.dot_dot) return fail("Sync root must be canonical");
  path = root_count ? walk.folders[root_count - 1] : "/";
  // An empty relative path means the root itself, already checked above.
  if (relative.empty()) return path;
  if (!pieces) return std::unexpected(pieces.error());
  for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
    path = join_sync_path(path, (*pieces)[i]);
    Examined e = examined[root_count + i];
    // Only folders below the root are ever made. Without create, a missing one goes on to the
    // directory check and fails there.
    if (e && !*e && create) {
      if (auto made = side.make_folder(path); !made) return std::unexpected(made.error());
      // What was examined below it was examined before it existed: the rest
      // of the way is examined now, in turn.
      for (std::size_t k = root_count + i + 1; k < examined.size(); ++k)
        examined[k] = side.entry(walk.folders[k], "");
      continue;
    }
    if (!e) return std::unexpected(e.error());
    if (auto d = sync_not_directory_error(*e); !d) return std::unexpected(d.error());
  }
  // The last piece is joined without being examined: it may be absent or of any kind, and the
  // caller has to deal with that.
  return join_sync_path(path, pieces->back());
}

namespace {

// What `sync_entry_now` makes of the examination of its walk's paths.
Result<std::optional<SyncEntry>> judge_entry_walk(const std::string& root, const std::string& relative,
                                                  std::vector<Examined> examined) {
  // The walk is split again here, so examined must hold the answers for the paths entry_walk built
  // from the same root and relative path. With a ".." or a bad piece that list covers root folders
  // only, and the returns below come before any later index is read.
  RootWalk walk = root_folders(root);
  const std::size_t root_count = walk.folders.size();
  auto pieces = check_relative_sync_path(relative);
  for (std::size_t i = 0; i < root_count; ++i) {
    if (!examined[i]) return std::unexpected(examined[i].error());
    if (auto d = sync_not_directory_error(*examined[i]); !d) return std::unexpected(d.error());
  }
  if (walk.dot_dot) return fail("Sync root must be canonical");
  if (!pieces) return std::unexpected(pieces.error());
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    Examined& e = examined[root_count + i];
    if (!e) return std::unexpected(e.error());
    // The last piece is returned whatever its kind. A missing folder earlier ends the walk as
    // absent: for "a/b/c" without "a", the answers for "b" and "c" are not looked at.
    if (i + 1 == pieces->size() || !*e) return std::move(e);
    if (auto d = sync_not_directory_error(*e); !d) return std::unexpected(d.error());
  }
  return std::optional<SyncEntry>();
}

}  // namespace

namespace {

std::vector<std::string> entry_walk(const std::string& root, const std::string& relative, bool whole_only) {
  RootWalk walk = root_folders(root);
  std::string path = walk.folders.empty() ? "/" : walk.folders.back();
  auto pieces = check_relative_sync_path(relative);
  // With whole_only a refused path gives no list at all. Without it the root's folders are still
  // listed, so that their own failures can be reported ahead of the refusal.
  if (whole_only && (walk.dot_dot || !pieces)) return {};
  if (!walk.dot_dot && pieces)
    for (const auto& piece : *pieces) {
      path = join_sync_path(path, piece);
      walk.folders.push_back(path);
    }
  return walk.folders;
}

}  // namespace

std::vector<std::string> sync_entry_walk(const std::string& root, const std::string& relative) {
  if (root.empty() || root.front() != '/') return {};
  // An accepted relative path has at least one piece, so an empty list always means refusal.
  return entry_walk(root, relative, true);
}

Result<std::optional<SyncEntry>> sync_entry_now(const SyncSide& side, const std::string& root,
                                                const std::string& relative) {
  if (root.empty() || root.front() != '/') return fail("Sync root must be absolute");
  // An empty relative path is refused here, unlike in resolve_sync_path. Every entry examined is
  // given the name relative, but only the last piece's entry is returned.
  return judge_entry_walk(root, relative, examine_all(side, entry_walk(root, relative, false), relative));
}

Result<std::optional<SyncEntry>> remote_entry_from_walk(const std::string& root, const std::string& relative,
                                                        const std::vector<LstatAnswer>& answers) {
  if (root.empty() || root.front() != '/') return fail("Sync root must be absolute");
  std::vector<Examined> examined;
  examined.reserve(answers.size());
  // Sorts answers into failure, absent and entry just as examine_all does, so both routes are
  // judged alike. They must come in the order of sync_entry_walk, one for each path.
  for (const auto& answer : answers) {
    if (!answer) {
      examined.push_back(std::unexpected(answer.error()));
    } else if (!*answer) {
      examined.push_back(std::optional<SyncEntry>());
    } else if (auto e = remote_entry_of(**answer, relative); !e) {
      examined.push_back(std::unexpected(e.error()));
    } else {
      examined.push_back(std::optional<SyncEntry>(std::move(*e)));
    }
  }
  return judge_entry_walk(root, relative, std::move(examined));
}

}  // namespace pelko_lib::sftp
