#include "localfs/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "localfs/local_paths.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/known_folders.h"
#include "platform/unique_fd.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::localfs {
namespace {

using platform::UniqueFd;

std::unexpected<std::string> system_failure(int err = errno) { return std::unexpected(os_error_text(err)); }

constexpr std::string_view kOnlyRegularFiles = "Only regular files can be previewed.";
constexpr int kRemoveFolderAttempts = 50;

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

Result<void> remove_folder_at(int parent_fd, const std::string& name);

// Deletes everything inside the open folder, depth first. Every step works
// relative to an open folder and never follows a link, so a link placed in
// the tree (even while the deletion runs) is removed as a link and what it
// names stays untouched.
Result<void> empty_folder(int dir_fd) {
  auto names = member_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone already
      return system_failure();
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_folder_at(dir_fd, name); !r) return r;
    } else if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return system_failure();
    }
  }
  return {};
}

// Empties and removes one folder. A folder that is still not empty once
// emptied (another program added to it) is emptied and tried again.
Result<void> remove_folder_at(int parent_fd, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return system_failure();
    if (auto r = empty_folder(fd.get()); !r) return r;
    fd.reset();
    if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return system_failure();
    if (attempt == kRemoveFolderAttempts) return system_failure(ENOTEMPTY);
  }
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
  auto [folder, name] = split_parent(own_path);
  if (name.empty() || name == "." || name == "..") {
    // "/" or a path ending in "." or "..": removed through the path itself.
    UniqueFd fd(::open(own_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return system_failure();
    if (auto r = empty_folder(fd.get()); !r) return r;
    if (::rmdir(own_path.c_str()) != 0) return system_failure();
    return {};
  }
  UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return system_failure();
  return remove_folder_at(parent.get(), name);
}

Result<void> local_rename(const std::string& from, const std::string& to) {
  if (auto ok = check_system_path(from); !ok) return ok;
  if (auto ok = check_system_path(to); !ok) return ok;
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

Result<std::string> local_read_text(const std::string& path, std::uint64_t max_bytes) {
  if (auto ok = check_system_path(path); !ok) return std::unexpected(ok.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return fail(std::string(kOnlyRegularFiles));
  // Non-blocking open: should the path turn into a FIFO meanwhile, the open
  // cannot hang, and the second test below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return system_failure();
  if (fstat(fd.get(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return fail(std::string(kOnlyRegularFiles));
  auto bytes = platform::read_at_most(fd.get(), static_cast<std::size_t>(std::min(max_bytes, kPreviewLimitBytes)));
  if (!bytes) return fail(bytes.error().text);
  return utf8_repair(*bytes);
}

}  // namespace pelko_lib::localfs
