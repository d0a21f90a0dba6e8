#include "localfs/local_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "localfs/local_paths.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/known_folders.h"
#include "platform/unique_fd.h"
#include "util/encoding.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::localfs {
namespace {

using platform::UniqueFd;

std::unexpected<std::string> system_failure(int err = errno) { return std::unexpected(os_error_text(err)); }

constexpr std::string_view kOnlyRegularFiles = "Only regular files can be previewed.";
constexpr int kRemoveFolderAttempts = 50;
constexpr std::string_view kRootFolderText = "\"/\" is the root folder and cannot be deleted.";
constexpr std::string_view kHomeFolderText = " is your home folder and cannot be deleted.";

StatRecord stat_record(const struct stat& st) {
  bool dir = S_ISDIR(st.st_mode);
  return {dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size), unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// The members of an open folder, read before anything in it is changed.
Result<std::vector<std::string>> member_names(int dir_fd) {
  auto listing = platform::FolderListing::open_at(dir_fd);
  if (!listing) return std::unexpected(listing.error().text);
  std::vector<std::string> names;
  for (;;) {
    auto name = listing->next();
    if (!name) return std::unexpected(name.error().text);
    if (!*name) return names;
    names.emplace_back(**name);
  }
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// One folder on the way down: what is left to delete in it.
struct Level {
  std::string name;  // in the folder above
  Identity identity;
  std::vector<std::string> members;  // read when the level is entered
  int attempt = 1;
  bool keeps = false;  // something inside stays: it is on another file system
};

// Deletes a folder and everything in it without leaving it, and without
// leaving the file system it is on. Every step works relative to an open
// folder and never follows a link, so a link in the tree (even one placed
// while the deletion runs) is removed as a link and what it names stays.
// The walk holds one open folder at a time and keeps its way as data, so a
// tree of any depth runs out of neither stack nor descriptors; the way back
// up is "..", checked to be the folder that was come from. A member that is
// the root of another mount (a mounted file system, a bind mount) is left in
// place with everything in it, and so are the folders above it.
class TreeDeletion {
 public:
  explicit TreeDeletion(std::string path) : path_(std::move(path)) {}

  // `name` in the open folder `parent_fd`; without a parent (a path that
  // ends in "." or ".."), the folder at the path itself.
  Result<void> run(int parent_fd, const std::string& name) {
    if (auto r = enter(parent_fd, name, 1); !r) return r;
    dev_ = levels_.front().identity.dev;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (!level.members.empty()) {
        std::string member = std::move(level.members.back());
        level.members.pop_back();
        if (auto r = remove_member(level, member); !r) return r;
        continue;
      }
      Level done = std::move(level);
      levels_.pop_back();
      if (auto r = remove_emptied(parent_fd, done); !r) return r;
    }
    if (left_in_place_) return fail(*left_in_place_ + " is on another file system and was not deleted");
    return {};
  }

 private:
  // Opens `name` in `at` (or the path itself) and reads its members.
  Result<void> enter(int at, const std::string& name, int attempt) {
    UniqueFd fd(at >= 0 ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                        : ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return system_failure();
    auto identity = identity_of(fd.get());
    if (!identity) return system_failure();
    auto names = member_names(fd.get());
    if (!names) return std::unexpected(names.error());
    levels_.push_back(Level{name, *identity, std::move(*names), attempt});
    current_ = std::move(fd);
    return {};
  }

  Result<void> remove_member(Level& level, const std::string& member) {
    struct statx sx;
    if (::statx(current_.get(), member.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) {
      if (errno == ENOENT) return {};  // gone already
      return system_failure();
    }
    const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (mount_root || makedev(sx.stx_dev_major, sx.stx_dev_minor) != dev_) {
      if (!left_in_place_) left_in_place_ = path_of(member);
      level.keeps = true;
      return {};
    }
    if (S_ISDIR(sx.stx_mode)) return enter(current_.get(), member, 1);
    if (::unlinkat(current_.get(), member.c_str(), 0) != 0 && errno != ENOENT) return system_failure();
    return {};
  }

  // A folder whose members are gone: back up to the folder above, then
  // remove it there. One still reported not empty (another program added to
  // it) is emptied and tried again.
  Result<void> remove_emptied(int top_parent_fd, const Level& done) {
    int above = top_parent_fd;
    if (!levels_.empty()) {
      UniqueFd up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up) return system_failure();
      if (identity_of(up.get()) != levels_.back().identity) return system_failure(ENOENT);  // moved meanwhile
      current_ = std::move(up);
      above = current_.get();
    } else {
      current_.reset();
    }
    if (done.keeps) {
      if (!levels_.empty()) levels_.back().keeps = true;
      return {};
    }
    const int removed = above >= 0 ? ::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) : ::rmdir(path_.c_str());
    if (removed == 0) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return system_failure();
    if (done.attempt == kRemoveFolderAttempts) return system_failure(ENOTEMPTY);
    return enter(above, done.name, done.attempt + 1);
  }

  // The member's path as the user gave the top folder.
  std::string path_of(const std::string& member) const {
    std::string out = path_;
    for (std::size_t i = 1; i < levels_.size(); ++i) out += "/" + levels_[i].name;
    return out + "/" + member;
  }

  const std::string path_;
  dev_t dev_ = 0;
  UniqueFd current_;
  std::vector<Level> levels_;
  std::optional<std::string> left_in_place_;
};

// The root folder and the user's home folder are never deleted as a whole,
// however they are spelled ("/tmp/..", "~/."); a link to them is only a link.
Result<void> refuse_whole_system_folder(const std::string& path, const struct stat& own) {
  auto same = [&](const std::filesystem::path& other) {
    struct stat st;
    return ::stat(other.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino;
  };
  if (same("/")) return fail(std::string(kRootFolderText));
  if (auto home = platform::home_folder(); home && same(*home)) return fail(path + std::string(kHomeFolderText));
  return {};
}

// The folder text of a path and the name in it, as given.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<std::vector<ListingEntry>> list_local_dir(const std::string& path) {
  if (path.empty()) return system_failure(ENOENT);
  if (auto ok = check_system_path(path); !ok) return std::unexpected(ok.error());
  auto listing = platform::FolderListing::open(path);
  if (!listing) return std::unexpected(listing.error().text);
  std::vector<ListingEntry> entries;
  for (;;) {
    // A failure to read on ends the listing with what it has: the folder
    // could be read, so the page gets what it holds rather than nothing.
    auto next = listing->next();
    if (!next || !*next) break;
    const std::string raw_name(**next);
    struct stat st;
    if (fstatat(listing->fd(), raw_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished or refused
    ListingEntry e;
    e.name = utf8_repair(raw_name);
    e.path = join_path(path, e.name);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.mtime = unix_time_seconds(st.st_mtim.tv_sec);
    e.perms = perms_text(st.st_mode);
    entries.push_back(std::move(e));
  }
  sort_listing(entries);
  return entries;
}

std::string local_home() {
  auto home = platform::home_folder();
  return home ? home->string() : "/";
}

Result<void> local_mkdir(const std::string& path) {
  if (auto ok = check_system_path(path); !ok) return ok;
  if (::mkdir(path.c_str(), 0777) != 0) return system_failure();
  return {};
}

Result<void> local_delete(const std::string& path, bool is_dir) {
  if (auto ok = check_system_path(path); !ok) return ok;
  if (!is_dir) {
    if (::unlink(path.c_str()) != 0) return system_failure();
    return {};
  }
  // Trailing separators would make the system follow a link at the end of
  // the path; the link itself is what is named.
  std::string own_path = path;
  while (own_path.size() > 1 && own_path.ends_with('/')) own_path.pop_back();
  struct stat own;
  if (::lstat(own_path.c_str(), &own) != 0) return system_failure();
  if (S_ISLNK(own.st_mode)) {
    // A link to a folder goes as the link alone; what it names is kept.
    struct stat target;
    if (::stat(own_path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return system_failure(ENOTDIR);
    if (::unlink(own_path.c_str()) != 0) return system_failure();
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return system_failure(ENOTDIR);
  if (auto refused = refuse_whole_system_folder(own_path, own); !refused) return refused;
  auto [folder, name] = split_parent(own_path);
  TreeDeletion deletion(own_path);
  if (name.empty() || name == "." || name == "..") return deletion.run(-1, name);  // removed through the path itself
  UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return system_failure();
  return deletion.run(parent.get(), name);
}

Result<void> local_rename(const std::string& from, const std::string& to) {
  if (auto ok = check_system_path(from); !ok) return ok;
  if (auto ok = check_system_path(to); !ok) return ok;
  // A file at `to` is replaced, a folder never (rename(2) would replace an
  // empty one): first a rename that replaces nothing, and only when a file
  // stands in the way the replacing one.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST && errno != EINVAL) return system_failure();  // EINVAL: no such rename on this file system
  struct stat target;
  if (::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return system_failure(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return system_failure();
  return {};
}

Result<void> local_write_text(const std::string& path, const std::string& contents) {
  if (auto ok = check_system_path(path); !ok) return ok;
  if (auto w = platform::write_file_contents(path, contents); !w) return fail(w.error().text);
  return {};
}

Result<void> local_chmod(const std::string& path, std::uint32_t mode) {
  if (auto ok = check_system_path(path); !ok) return ok;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return system_failure();
  return {};
}

Result<StatRecord> local_stat(const std::string& path) {
  if (auto ok = check_system_path(path); !ok) return std::unexpected(ok.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return system_failure();
  return stat_record(st);
}

namespace {

// A regular file (links followed) opened for reading, its status taken on
// the open file.
Result<UniqueFd> open_regular(const std::string& path, struct stat& st) {
  if (auto ok = check_system_path(path); !ok) return std::unexpected(ok.error());
  if (::stat(path.c_str(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return fail(std::string(kOnlyRegularFiles));
  // Non-blocking open: should the path turn into a FIFO meanwhile, the open
  // cannot hang, and the second test below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return system_failure();
  if (fstat(fd.get(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return fail(std::string(kOnlyRegularFiles));
  return fd;
}

}  // namespace

Result<std::string> local_read_text(const std::string& path, std::uint64_t max_bytes) {
  struct stat st;
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = platform::read_at_most(fd->get(), static_cast<std::size_t>(std::min(max_bytes, kPreviewLimitBytes)));
  if (!bytes) return fail(bytes.error().text);
  return utf8_repair(std::move(*bytes));
}

Result<FileDigest> local_file_digest(const std::string& path, std::uint64_t max_bytes) {
  struct stat st;
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fd.error());
  const std::size_t limit = static_cast<std::size_t>(std::min(max_bytes, kPreviewLimitBytes));
  // One byte past the limit tells a file that grew since its status was taken.
  auto bytes = platform::read_at_most(fd->get(), limit + 1);
  if (!bytes) return fail(bytes.error().text);
  FileDigest out;
  out.stat = stat_record(st);
  out.truncated = out.stat.size > limit || bytes->size() > limit;
  if (bytes->size() > limit) bytes->resize(limit);
  // OpenSSL's SHA-256 uses the processor's own instructions where it has
  // them: about 1.5 ms for 2 MiB here, against about 9 ms for libsodium's.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return fail("the file's digest could not be computed");
  out.sha256 = hex_encode({digest, length});
  return out;
}

Json to_json(const FileDigest& digest) {
  return Json{{"sha256", digest.sha256},
              {"truncated", digest.truncated},
              {"size", digest.stat.size},
              {"mtimeMs", digest.stat.mtime_ms}};
}

}  // namespace pelko_lib::localfs
