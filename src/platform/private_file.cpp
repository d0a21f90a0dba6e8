#include "platform/private_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/file_io.h"

namespace pelko_lib::platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

// File systems that cannot hold Unix permission bits (chmod is a no-op or
// refused there), so nothing stored on them could be kept private.
bool keeps_no_permissions(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr long kExfatMagic = 0x2011BAB0;
  return fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic;
}

OsResult<void> refuse_nul(const std::filesystem::path& path) {
  if (has_nul(path.native())) return own_failure(kNulInPrivatePathText);
  return {};
}

// A refused O_NOFOLLOW open of a link reports ELOOP; tell that apart from a
// genuine loop in the folders above it.
OsError open_error(const std::filesystem::path& path, int err) {
  struct stat st{};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return OsError{std::string(kUnsafePrivatePathText), 0};
  return OsError{os_error_text(err), err};
}

struct Created {
  UniqueFd fd;
  bool made = false;  // the file now exists because of us
};

Created create_private(const std::filesystem::path& path, OsError& error) {
  Created out;
  if (auto nul = refuse_nul(path); !nul) {
    error = nul.error();
    return out;
  }
  out.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kPrivateFileMode));
  if (!out.fd) {
    error = OsError{os_error_text(errno), errno};
    return out;
  }
  out.made = true;
  if (auto h = harden_private_fd(out.fd.get(), Expect::File); !h) {
    error = h.error();
    out.fd.reset();
  }
  return out;
}

}  // namespace

OsResult<void> harden_private_fd(int fd, Expect kind) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  const bool folder = S_ISDIR(st.st_mode);
  const bool file = S_ISREG(st.st_mode);
  if (kind == Expect::Folder ? !folder : !file) return own_failure(kUnsafePrivatePathText);
  if (kind == Expect::File && st.st_nlink != 1) return own_failure(kUnsafePrivatePathText);
  if (keeps_no_permissions(fd)) return own_failure(kNoPrivatePermissionsText);
  const mode_t wanted = kind == Expect::Folder ? kPrivateFolderMode : kPrivateFileMode;
  if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return os_failure(errno);
  // A file system that accepts chmod but keeps nothing of it.
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if ((st.st_mode & 07777) != wanted) return own_failure(kNoPrivatePermissionsText);
  return {};
}

OsResult<UniqueFd> private_create_file(const std::filesystem::path& path) {
  OsError error;
  Created c = create_private(path, error);
  if (!c.fd) return std::unexpected(std::move(error));
  return std::move(c.fd);
}

OsResult<UniqueFd> open_private_existing(const std::filesystem::path& path, Expect kind) {
  if (auto nul = refuse_nul(path); !nul) return std::unexpected(nul.error());
  // Non-blocking so a FIFO in the file's place is refused instead of waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(open_error(path, errno));
  if (auto h = harden_private_fd(fd.get(), kind); !h) return std::unexpected(h.error());
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

OsResult<UniqueFd> ensure_private_folder(const std::filesystem::path& path) {
  if (auto nul = refuse_nul(path); !nul) return std::unexpected(nul.error());
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return os_failure(errno);
  return open_private_existing(path, Expect::Folder);
}

std::string ReplaceFailure::text() const {
  if (!replaced) return error.text;
  return target.filename().string() + " was saved, but flushing its folder to the disk failed: " + error.text;
}

ReplaceResult write_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                 std::string_view bytes) {
  auto failure = [&](OsError error, bool replaced = false) {
    return std::unexpected(ReplaceFailure{std::move(error), replaced, target});
  };
  if (auto nul = refuse_nul(target); !nul) return failure(nul.error());
  // Opened before anything is written: the folder flushed is the one the
  // rename happened in, and a folder that cannot be opened stops the write
  // before the target is touched.
  auto folder = open_folder_of(target);
  if (!folder) return failure(folder.error());
  OsError error;
  Created c = create_private(temporary, error);
  if (!c.fd) {
    // Remove only what we created: an existing file of that name is not ours.
    if (c.made) ::unlink(temporary.c_str());
    return failure(std::move(error));
  }
  if (auto w = write_and_rename(std::move(c.fd), temporary, target, bytes); !w) return failure(w.error());
  if (auto f = flush_folder(folder->get()); !f) return failure(f.error(), true);
  return {};
}

std::filesystem::path private_temp_path(const std::filesystem::path& target) { return unique_temp_path(target); }

}  // namespace pelko_lib::platform
