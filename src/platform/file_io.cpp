#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/encoding.h"

namespace pelko_lib::platform {
namespace {

OsResult<void> refuse_nul(const std::filesystem::path& path) {
  if (has_nul(path.native())) return own_failure(kNulInPathText);
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

OsResult<std::string> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(std::size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return out;
    out.append(buffer, std::size_t(n));
  }
}

OsResult<std::string> read_file(const std::filesystem::path& path) {
  if (auto nul = refuse_nul(path); !nul) return std::unexpected(nul.error());
  // Non-blocking open so that a FIFO in the file's place cannot hang us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_failure(errno);
  // Only a regular file is read blocking; anything else (a FIFO) is read
  // as it stands, so a writer that never writes cannot hold the reader.
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return read_all(fd.get());
}

OsResult<std::string> read_at_most(int fd, std::size_t limit) {
  constexpr std::size_t kStepBytes = 64 * 1024;
  std::string out;
  struct stat st{};
  // Sized for the file as it is now (plus one, to see its end at once),
  // grown if it is longer by the time it is read.
  std::size_t next = kStepBytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) next = std::size_t(st.st_size) + 1;
  next = std::min(limit, next);
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) {
      out.resize(next);
      next = std::min(limit, out.size() + std::max(kStepBytes, out.size()));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

OsResult<std::string> read_user_file(const std::filesystem::path& path, std::size_t max_bytes) {
  if (auto nul = refuse_nul(path); !nul) return std::unexpected(nul.error());
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_failure(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return own_failure(path.string() + " is not a regular file");
  const std::string too_large = path.string() + " is larger than " + size_text(max_bytes);
  if (std::uint64_t(st.st_size) > max_bytes) return own_failure(too_large);
  auto bytes = read_at_most(fd.get(), max_bytes + 1);
  if (bytes && bytes->size() > max_bytes) return own_failure(too_large);  // it grew meanwhile
  return bytes;
}

OsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return own_failure(kWriteWholeBufferText);
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

OsResult<UniqueFd> open_folder_of(const std::filesystem::path& path) {
  if (auto nul = refuse_nul(path); !nul) return std::unexpected(nul.error());
  UniqueFd fd(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return fd;
}

OsResult<void> flush_folder(int folder_fd) {
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (::fsync(folder_fd) != 0 && errno != EINVAL && errno != EROFS) return os_failure(errno);
  return {};
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  std::filesystem::path out = target;
  out += "." + std::to_string(random_u64()) + ".tmp";
  return out;
}

OsResult<void> write_and_rename(UniqueFd temporary_fd, const std::filesystem::path& temporary,
                                const std::filesystem::path& target, std::string_view bytes) {
  auto fail_and_remove = [&](OsError error) -> OsResult<void> {
    temporary_fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto w = write_all(temporary_fd.get(), bytes); !w) return fail_and_remove(w.error());
  if (::fsync(temporary_fd.get()) != 0) return fail_and_remove(OsError{os_error_text(errno), errno});
  if (auto c = temporary_fd.close(); !c) return fail_and_remove(c.error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_and_remove(OsError{os_error_text(errno), errno});
  return {};
}

OsResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  if (auto nul = refuse_nul(target); !nul) return nul;
  const std::filesystem::path temporary = unique_temp_path(target);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_failure(errno);
  // The umask may have taken bits away; the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return os_failure(err);
  }
  return write_and_rename(std::move(fd), temporary, target, bytes);
}

OsResult<void> write_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned new_file_mode) {
  if (auto nul = refuse_nul(path); !nul) return nul;
  struct stat own{};
  const bool plain = ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1;
  // Non-blocking open so that a FIFO without a reader cannot hang the write;
  // the writes themselves block as usual. Opening the target for writing
  // first gives the refusal a direct write would: a rename could otherwise
  // replace a file that we may not write.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (plain ? O_NOFOLLOW : O_CREAT),
                     new_file_mode));
  if (!fd) return os_failure(errno);
  struct stat st{};
  if (plain && ::fstat(fd.get(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino &&
      S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const std::filesystem::path temporary = unique_temp_path(path);
    UniqueFd temp(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (temp) {
      // The new file must be what the old one was: same owner, same mode.
      // When it cannot be (not ours to give away), write in place instead.
      struct stat made{};
      bool same_owner = ::fstat(temp.get(), &made) == 0 &&
                        ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                         ::fchown(temp.get(), st.st_uid, st.st_gid) == 0);
      if (same_owner && ::fchmod(temp.get(), st.st_mode & 07777) == 0)
        return write_and_rename(std::move(temp), temporary, path, bytes);
      temp.reset();
      ::unlink(temporary.c_str());
    }
    // The folder refuses new files: fall back to writing in place.
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (::ftruncate(fd.get(), 0) != 0 && errno != EINVAL) return os_failure(errno);
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  return fd.close();
}

}  // namespace pelko_lib::platform
