/*
 * Both ways of opening end in a directory stream that the listing owns, and next() steps through
 * it.
 */
#include "platform/folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

namespace pelko_lib::platform {

OsResult<FolderListing> FolderListing::open(const std::filesystem::path& path) {
  if (has_nul(path.native())) return own_failure(kNulInPathText);
  DIR* dir = opendir(path.c_str());
  if (!dir) return os_failure(errno);
  return FolderListing(dir);
}

OsResult<FolderListing> FolderListing::open_at(int dir_fd) {
  // Opening "." anew gives a separate read position; a dup would share the caller's.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return os_failure(errno);
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return os_failure(err);
  }
  return FolderListing(dir);
}

OsResult<std::optional<std::string_view>> FolderListing::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, so only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    dirent* ent = readdir(dir_.get());
    if (!ent) {
      if (errno) return os_failure(errno);
      return std::optional<std::string_view>{};
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") return std::optional<std::string_view>{name};
  }
}

}  // namespace pelko_lib::platform
