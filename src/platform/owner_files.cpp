/*
 * Each operation opens its folder once and works through that descriptor, so renaming the path
 * midway cannot redirect it to another folder. Removal lists names through a second descriptor and
 * checks and unlinks them through the first.
 */
#include "platform/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/folder_listing.h"
#include "platform/unique_fd.h"

namespace pelko_lib::platform {
namespace {

constexpr mode_t kOwnerOnlyFolderMode = 0700;
constexpr mode_t kGroupAndOther = 0077;

OsResult<UniqueFd> open_folder(const std::filesystem::path& path) {
  if (has_nul(path.native())) return own_failure(kNulInPathText);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return fd;
}

}  // namespace

OsResult<void> narrow_own_folder(const std::filesystem::path& path) {
  auto fd = open_folder(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  // Mode 0750 leaves 0050 under the mask and is narrowed; 0700 leaves zero and stays.
  if (st.st_uid != ::geteuid() || (st.st_mode & kGroupAndOther) == 0) return {};
  if (::fchmod(fd->get(), kOwnerOnlyFolderMode) != 0) return os_failure(errno);
  return {};
}

OsResult<std::size_t> remove_stale_files(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view)>& is_ours,
                                         std::chrono::seconds min_age) {
  auto fd = open_folder(folder);
  if (!fd) return std::unexpected(fd.error());
  auto listing = FolderListing::open_at(fd->get());
  if (!listing) return std::unexpected(listing.error());
  // With a clock at 10000 and a minimum age of 3600, a file changed at 6400 qualifies and one at
  // 6401 stays.
  const std::time_t newest = std::time(nullptr) - min_age.count();
  std::size_t removed = 0;
  for (;;) {
    auto next = listing->next();
    // A read failure here loses the count, but files already removed stay removed.
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const std::string name(**next);
    if (!is_ours(name)) continue;
    struct stat st{};
    // Not following links makes a link report its own type, which the regular-file test then
    // rejects.
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime > newest) continue;
    if (::unlinkat(fd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace pelko_lib::platform
