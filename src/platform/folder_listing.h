#pragma once
// Reads the names of one folder's members (never "." and ".."), in the
// order the file system gives them. Owns the open folder; one thread at a
// time.
#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "util/os_error.h"

namespace pelko_lib::platform {

class FolderListing {
 public:
  static OsResult<FolderListing> open(const std::filesystem::path& path);
  // Reads the folder open as `dir_fd` from its start; `dir_fd` stays the caller's.
  static OsResult<FolderListing> open_at(int dir_fd);

  // The folder's own descriptor, for *at() calls on its members.
  int fd() const { return dirfd(dir_.get()); }
  // The next name (valid until the next call), nothing at the end, or the
  // failure to read on.
  OsResult<std::optional<std::string_view>> next();

 private:
  struct Closer {
    void operator()(DIR* d) const { closedir(d); }
  };
  explicit FolderListing(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace pelko_lib::platform
