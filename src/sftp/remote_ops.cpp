/*
 * Wraps libssh2's SFTP calls so that they return a `Result` instead of a code. Functions that take
 * a path first pass it through `remote_path` and return its error before any request is made. The
 * library call then runs inside `work.call`, and a failing return becomes the text of
 * `work.failure()`; the posix rename also has status codes to translate itself. Opening gives an
 * `SftpHandle`, which the read, write and attribute functions borrow. The file position lives in
 * the libssh2 handle, so successive reads or writes carry on where the last one stopped.
 */
#include "sftp/remote_ops.h"

#include <algorithm>
#include <array>

#include "platform/file_io.h"
#include "sftp/sftp_error.h"

namespace pelko_lib::sftp {
namespace {

// A file name longer than this cannot come from a POSIX server (names are
// at most 255 bytes there); libssh2 refuses the entry rather than cut it.
constexpr std::size_t kNameBufferBytes = 4096;
constexpr std::size_t kPathBufferBytes = 4096;
constexpr std::size_t kLongPathBufferBytes = 65536;
// Growth step of a read whose file turned out longer than its size said.
constexpr std::size_t kReadGrowBytes = 64 * 1024;

unsigned length_of(std::string_view s) { return static_cast<unsigned>(s.size()); }

}  // namespace

bool has_permissions(const Attributes& a) { return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0; }
// When the server sent no permissions, this and the two tests below are all false, so a false
// answer does not prove that the entry is of another type.
bool is_directory(const Attributes& a) {
  return has_permissions(a) && (a.permissions & kTypeMask) == kTypeDirectory;
}
bool is_regular(const Attributes& a) { return has_permissions(a) && (a.permissions & kTypeMask) == kTypeRegular; }
bool is_link(const Attributes& a) { return has_permissions(a) && (a.permissions & kTypeMask) == kTypeLink; }
// Zero can mean an empty file or a size that was not sent; a caller who must tell them apart has
// to test the flag.
std::uint64_t size_or_zero(const Attributes& a) { return (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0; }
std::uint64_t mtime_or_zero(const Attributes& a) { return (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) ? a.mtime : 0; }

Result<Attributes> stat_path(SftpWork& work, std::string_view path, Follow follow) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  Attributes attrs{};
  // STAT reports on the target of a link, LSTAT on the link itself.
  const int type = follow == Follow::Links ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT;
  if (work.call([&] { return libssh2_sftp_stat_ex(work.sftp(), p->data(), length_of(*p), type, &attrs); }) != 0)
    return fail(work.failure());
  return attrs;
}

Result<std::optional<Attributes>> lstat_if_present(SftpWork& work, std::string_view path) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  Attributes attrs{};
  if (work.call([&] { return libssh2_sftp_stat_ex(work.sftp(), p->data(), length_of(*p), LIBSSH2_SFTP_LSTAT, &attrs); }) ==
      0)
    return attrs;
  // Both tests are needed: the SFTP status describes this call only when the library's own error
  // is the SFTP protocol one. A path that `remote_path` rejects has already returned as a failure,
  // not as missing.
  const bool missing = work.last_code() == LIBSSH2_ERROR_SFTP_PROTOCOL && work.last_status() == LIBSSH2_FX_NO_SUCH_FILE;
  std::string text = work.failure();
  if (missing) return std::optional<Attributes>();
  return fail(std::move(text));
}

Result<std::string> real_path(SftpWork& work, std::string_view path) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  // Tries the small buffer first and asks again with the large one only when the library says the
  // result did not fit: a 5000-byte path fails at 4096 and succeeds at 65536. Any other error ends
  // the loop at once.
  for (std::size_t size : {kPathBufferBytes, kLongPathBufferBytes}) {
    std::string out(size, '\0');
    int n = work.call([&] {
      return libssh2_sftp_symlink_ex(work.sftp(), p->data(), length_of(*p), out.data(), static_cast<unsigned>(size),
                                     LIBSSH2_SFTP_REALPATH);
    });
    if (n >= 0) {
      // The buffer was filled with NULs to its full size, so it is cut to the length returned.
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (n != LIBSSH2_ERROR_BUFFER_TOO_SMALL) return fail(work.failure());
  }
  // Reached only when even the large buffer was too small.
  return fail(work.failure());
}

namespace {
// Shared by files and folders, which differ only in `type`. The raw handle goes straight into an
// `SftpHandle`, so callers do not close it by hand.
Result<SftpHandle> open_any(SftpWork& work, std::string_view path, unsigned long flags, long mode, int type) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  LIBSSH2_SFTP_HANDLE* h =
      work.call([&] { return libssh2_sftp_open_ex(work.sftp(), p->data(), length_of(*p), flags, mode, type); });
  if (!h) return fail(work.failure());
  return SftpHandle(work, h);
}
}  // namespace

Result<SftpHandle> open_file(SftpWork& work, std::string_view path, unsigned long flags, long mode) {
  return open_any(work, path, flags, mode, LIBSSH2_SFTP_OPENFILE);
}

Result<SftpHandle> open_folder(SftpWork& work, std::string_view path) {
  // Flags and mode are 0 because an OPENDIR request carries only a path.
  return open_any(work, path, 0, 0, LIBSSH2_SFTP_OPENDIR);
}

Result<std::vector<RemoteEntry>> read_dir_entries(SftpWork& work, std::string_view folder) {
  auto handle = open_folder(work, folder);
  if (!handle) return std::unexpected(handle.error());
  std::vector<RemoteEntry> entries;
  std::array<char, kNameBufferBytes> name;
  for (;;) {
    // Cleared for each entry, so that no flags or values from the previous one remain.
    Attributes attrs{};
    int n = work.call([&] { return libssh2_sftp_readdir_ex(handle->raw(), name.data(), name.size(), nullptr, 0, &attrs); });
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    // Entries gathered so far are discarded, so a caller never takes a partial listing for a
    // complete one.
    if (n < 0) return fail(work.failure());
    // Zero marks the end of the listing, not an empty name.
    if (n == 0) break;
    std::string_view entry(name.data(), static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    entries.push_back(RemoteEntry{std::string(entry), attrs});
  }
  return entries;  // the handle closes here, its answer not looked at
}

Result<void> make_folder(SftpWork& work, std::string_view path, long mode) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  if (work.call([&] { return libssh2_sftp_mkdir_ex(work.sftp(), p->data(), length_of(*p), mode); }) != 0)
    return fail(work.failure());
  return {};
}

Result<void> remove_folder(SftpWork& work, std::string_view path) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  if (work.call([&] { return libssh2_sftp_rmdir_ex(work.sftp(), p->data(), length_of(*p)); }) != 0)
    return fail(work.failure());
  return {};
}

Result<void> remove_file(SftpWork& work, std::string_view path) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  if (work.call([&] { return libssh2_sftp_unlink_ex(work.sftp(), p->data(), length_of(*p)); }) != 0)
    return fail(work.failure());
  return {};
}

Result<void> rename_once(SftpWork& work, std::string_view from, std::string_view to) {
  // Both paths are checked before the request, so a bad target fails without touching the source.
  auto f = remote_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = remote_path(to);
  if (!t) return std::unexpected(t.error());
  constexpr long kFlags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
  if (work.call([&] {
        return libssh2_sftp_rename_ex(work.sftp(), f->data(), length_of(*f), t->data(), length_of(*t), kFlags);
      }) != 0)
    return fail(work.failure());
  return {};
}

Result<void> posix_rename_once(SftpWork& work, std::string_view from, std::string_view to) {
  auto f = remote_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = remote_path(to);
  if (!t) return std::unexpected(t.error());
  const int rc = work.call(
      [&] { return libssh2_sftp_posix_rename_ex(work.sftp(), f->data(), length_of(*f), t->data(), length_of(*t)); });
  // A server without the extension: the library answers with the SFTP
  // status code itself and sends nothing, so the connection is fine.
  if (rc == int(LIBSSH2_FX_OP_UNSUPPORTED)) return fail("the server does not offer posix-rename@openssh.com");
  // A positive result is an SFTP status rather than a library error, so the text is built from it
  // here; negative results go through `failure` below. Unsupported is positive as well and
  // therefore has to be tested before this line.
  if (rc > 0) return fail("[SFTP(" + std::to_string(rc) + ")] " + sftp_status_message(static_cast<unsigned long>(rc)));
  if (rc != 0) return fail(work.failure());
  return {};
}

Result<void> set_permissions(SftpWork& work, std::string_view path, std::uint32_t mode) {
  auto p = remote_path(path);
  if (!p) return std::unexpected(p.error());
  Attributes attrs{};
  attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  // Type bits are dropped, so a mode taken from a listing can be passed as it is: 0100644 is sent
  // as 0644. As only the permissions flag is set, size, owner and times are not part of the
  // request.
  attrs.permissions = mode & kModeBits;
  if (work.call([&] { return libssh2_sftp_stat_ex(work.sftp(), p->data(), length_of(*p), LIBSSH2_SFTP_SETSTAT, &attrs); }) !=
      0)
    return fail(work.failure());
  return {};
}

Result<Attributes> handle_stat(SftpWork& work, const SftpHandle& handle) {
  Attributes attrs{};
  if (work.call([&] { return libssh2_sftp_fstat_ex(handle.raw(), &attrs, 0); }) != 0) return fail(work.failure());
  return attrs;
}

// `attrs` is taken by value because the library wants a pointer to non-const. The last argument,
// 1, makes the call set attributes where `handle_stat` passes 0 to get them. Only fields whose
// flag is set are sent.
Result<void> handle_set(SftpWork& work, const SftpHandle& handle, Attributes attrs) {
  if (work.call([&] { return libssh2_sftp_fstat_ex(handle.raw(), &attrs, 1); }) != 0) return fail(work.failure());
  return {};
}

// The library may accept only part of the buffer. If it takes 30000 of 100000 bytes, the next call
// offers the 70000 from there on. After EAGAIN `done` is unchanged, so the same pointer and length
// are offered again, as libssh2 requires. Empty input succeeds without a call.
Result<void> write_all(SftpWork& work, const SftpHandle& handle, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = work.call([&] { return libssh2_sftp_write(handle.raw(), bytes.data() + done, bytes.size() - done); });
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    if (n < 0) return fail(work.failure());
    // Without this a write that takes nothing would repeat for ever.
    if (n == 0) return fail(std::string(platform::kWriteWholeBufferText));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_up_to(SftpWork& work, const SftpHandle& handle, std::size_t limit,
                               std::uint64_t expected_size) {
  // The minimum is taken in 64 bits before the cast, so a huge reported size is not cut to a wrong
  // small one. The reported size is only a first guess: a file reported as 0 bytes is still read,
  // since the loop grows the buffer before its first request.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, expected_size)), '\0');
  std::size_t got = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, so it grows until a read returns 0 or
    // `limit` is reached. With 100 bytes expected and a limit of 1000000, it grows to 65636 after
    // the first 100; if the next read gives 0, the result is cut back to 100. With a limit of 100
    // it stops without that extra read.
    if (got == out.size()) {
      if (got >= limit) break;
      out.resize(std::min(limit, got + kReadGrowBytes));
    }
    ssize_t n = work.call([&] { return libssh2_sftp_read(handle.raw(), out.data() + got, out.size() - got); });
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    if (n < 0) return fail(work.failure());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// "/a/b" gives "/a/", "/b" gives "/" and "a/" gives itself. The result is a view into `path`, so
// it must not outlive the caller's string.
std::string_view folder_prefix(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace pelko_lib::sftp
