#include "sftp/folder_sync/sync_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "lib/args.h"
#include "platform/unique_fd.h"
#include "sftp/lstat_batch.h"
#include "sftp/raw_requests.h"
#include "sftp/remote_ops.h"
#include "sftp/remote_replace.h"
#include "sftp/transfers.h"
#include "util/encoding.h"
#include "util/os_error.h"

namespace pelko_lib::sftp {
namespace {

using platform::UniqueFd;

constexpr long kNewRemoteFileMode = 0644;
constexpr mode_t kNewLocalFileMode = 0666;  // less the umask
constexpr std::uint32_t kPermissionBits = 0777;

std::string local_error(int code = errno) { return os_error_text(code); }

Result<void> compare_sync_entry(const std::optional<SyncEntry>& now, const std::optional<SyncEntry>& snapshot) {
  if (!now && !snapshot) return {};
  if (now && !snapshot) return fail(sync_conflict(now->mtime, 0, "File changed since preview"));
  if (!now) return fail(sync_conflict(0, snapshot->mtime, "File changed since preview"));
  if (*now != *snapshot) return fail(sync_conflict(now->mtime, snapshot->mtime, "File changed since preview"));
  if (now->kind != "file" || now->mtime == 0)
    return fail(sync_conflict(now->mtime, now->mtime, "Cannot safely overwrite this file"));
  return {};
}

// The paths of an item whose folders have just been checked (or made) on
// the way from its root; empty for a side not walked.
struct Resolved {
  std::string local, remote;
};

using Examined = Result<std::optional<SyncEntry>>;

Result<void> compare_sides(const ApplyRequest& r, const Examined& local_now, const Examined& remote_now) {
  if (!local_now) return std::unexpected(local_now.error());
  if (!remote_now) return std::unexpected(remote_now.error());
  const bool push = r.direction == "push";
  if (auto c = compare_sync_entry(push ? *local_now : *remote_now, r.source); !c) return c;
  return compare_sync_entry(push ? *remote_now : *local_now, r.destination);
}

// Both sides as they are now against the preview's snapshots. A side whose
// walk `resolved` has just done needs only its object looked at: walking
// again at once would repeat the same requests (a round trip each on the
// server) and learn nothing.
Result<void> verify_sync_snapshots(SftpWork& work, const ApplyRequest& r, const Resolved& resolved = {}) {
  auto now = [&](const SyncSide& side, const std::string& root, const std::string& full) {
    return full.empty() ? sync_entry_now(side, root, r.path) : side.entry(full, r.path);
  };
  auto local_now = now(SyncSide::local(), r.local_root, resolved.local);
  if (!local_now) return std::unexpected(local_now.error());
  return compare_sides(r, local_now, now(SyncSide::remote(work), r.remote_root, resolved.remote));
}

// The server's side of an item examined as `sync_entry_now` examines it,
// with its LSTATs sent along with other requests: the paths to ask, or none
// when one of them cannot be sent (the ordinary examination then says why).
std::vector<std::string> remote_walk(const ApplyRequest& r) {
  auto walk = sync_entry_walk(r.remote_root, r.path);
  for (const auto& p : walk)
    if (!remote_path(p)) return {};
  return walk;
}

std::uint64_t whole_seconds(std::uint64_t ms) {
  return std::min<std::uint64_t>(ms / 1000, std::numeric_limits<std::uint32_t>::max());  // SFTP 3 times are 32-bit
}

// The permission bits an upload over an existing file keeps: from the
// target's attributes just examined when the item's check read them, else
// from an LSTAT now.
Result<std::optional<std::uint32_t>> old_permissions(SftpWork& work, const ApplyRequest& r, const std::string& target,
                                                    const std::optional<Attributes>& known) {
  if (!r.destination) return std::optional<std::uint32_t>();
  Attributes old{};
  if (known) {
    old = *known;
  } else {
    auto now = stat_path(work, target, Follow::NoLinks);
    if (!now) return std::unexpected(now.error());
    old = *now;
  }
  if (!has_permissions(old)) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(std::uint32_t(old.permissions & kPermissionBits));
}

// The local file an upload reads, opened without following a link and
// without hanging on a FIFO planted in its place; read blocking afterwards.
UniqueFd open_upload_source(const std::string& local) {
  UniqueFd source(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (source)
    if (int flags = ::fcntl(source.get(), F_GETFL); flags >= 0) ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);
  return source;
}

// What an upload sets on its temporary file before it is put in place: the
// source's time, and the bits of the file it replaces.
Result<Attributes> upload_attributes(SftpWork& work, const ApplyRequest& r, const std::string& target,
                                     const std::optional<Attributes>& target_attrs) {
  Attributes times{};
  times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  times.atime = times.mtime = whole_seconds(r.source->mtime);
  auto p = old_permissions(work, r, target, target_attrs);
  if (!p) return std::unexpected(p.error());
  if (*p) {
    times.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
    times.permissions = **p;
  }
  return times;
}

// Puts a whole, checked temporary file in place. Over an existing file (just
// checked to be the file the preview saw) one atomic posix-rename where the
// server has it, else the move-aside replace; a new file with a plain
// rename, which the server refuses should something have appeared there.
Result<void> place_upload(SftpWork& work, const ApplyRequest& r, const std::string& temporary,
                          const std::string& target) {
  auto placed = r.destination ? posix_rename_once(work, temporary, target) : rename_once(work, temporary, target);
  if (!placed && r.destination && !work.broken()) placed = rename_replacing(work, temporary, target);
  if (!placed) {
    (void)remove_file(work, temporary);
    return fail("SFTP rename failed: " + placed.error());
  }
  return {};
}

// Uploads of files up to this size send their requests without waiting on
// each: the whole file is read first, then its writes, the times, the close
// and the second examination of the server's side travel together.
constexpr std::uint64_t kPipelinedUpload = 256 * 1024;
// The data of one write request: what every server takes.
constexpr std::size_t kWriteBytes = 32 * 1024;

Result<void> sync_upload_pipelined(SftpWork& work, const ApplyRequest& r, const std::string& local,
                                   const std::string& target, const std::optional<Attributes>& target_attrs) {
  auto temporary = temporary_for_target(target);
  if (!temporary) return std::unexpected(temporary.error());
  RawRequests opening;
  opening.open(*temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, kNewRemoteFileMode);
  auto opened = exchange(work, opening);
  if (!opened) return std::unexpected(opened.error());
  if ((*opened)[0].kind != RawAnswer::Kind::Handle) {
    if ((*opened)[0].kind == RawAnswer::Kind::Status && (*opened)[0].status != 0) return fail((*opened)[0].failure_text());
    return fail(work.break_with("[" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) + "] an SFTP answer of an unexpected type"));
  }
  const std::string handle = std::move((*opened)[0].handle);
  bool closed = false;
  auto give_up = [&](std::string why) -> Result<void> {
    if (!closed && !work.broken()) {
      RawRequests closing;
      closing.close(handle);
      (void)exchange(work, closing);
    }
    if (!work.broken()) (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  UniqueFd source = open_upload_source(local);
  if (!source) return give_up(local_error());
  // One byte past the snapshot's size tells a file that grew.
  const std::size_t want = std::size_t(r.source->size) + 1;
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(source.get(), bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(local_error());
    if (n == 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  source.reset();
  auto times = upload_attributes(work, r, target, target_attrs);
  if (!times) return give_up(times.error());
  if (got != r.source->size) return give_up(sync_conflict(0, r.source->mtime, "Source changed during transfer"));

  RawRequests batch;
  for (std::size_t at = 0; at < bytes.size(); at += kWriteBytes)
    batch.write(handle, at, std::string_view(bytes).substr(at, kWriteBytes));
  const std::size_t set_at = batch.set_attributes(handle, *times);
  const std::size_t close_at = batch.close(handle);
  // The examination before the rename goes with the close: the server
  // carries out a channel's requests in order, and what decides the rename
  // is only what it finds, which no answer before it changes.
  const auto walk = remote_walk(r);
  for (const auto& p : walk) batch.lstat(p);
  auto answers = exchange(work, batch);
  if (!answers) return std::unexpected(answers.error());
  closed = true;
  for (std::size_t i = 0; i < set_at; ++i)
    if (!(*answers)[i].ok()) return give_up((*answers)[i].failure_text());
  if (!(*answers)[set_at].ok()) return give_up((*answers)[set_at].failure_text());
  auto remove_temporary = [&](Result<void> why) {
    (void)remove_file(work, *temporary);
    return why;
  };
  if (!(*answers)[close_at].ok()) return remove_temporary(fail((*answers)[close_at].failure_text()));
  Result<void> verified;
  if (walk.empty()) {
    verified = verify_sync_snapshots(work, r);
  } else {
    auto local_now = sync_entry_now(SyncSide::local(), r.local_root, r.path);
    if (!local_now) {
      verified = std::unexpected(local_now.error());
    } else {
      auto seen = lstat_answers(work, *answers, close_at + 1, answers->size());
      if (!seen) return std::unexpected(seen.error());
      verified = compare_sides(r, local_now, remote_entry_from_walk(r.remote_root, r.path, *seen));
    }
  }
  if (!verified) return remove_temporary(verified);
  return place_upload(work, r, *temporary, target);
}

Result<void> sync_upload_file(SftpWork& work, const ApplyRequest& r, const std::string& local,
                              const std::string& target, const std::optional<Attributes>& target_attrs) {
  auto temporary = temporary_for_target(target);
  if (!temporary) return std::unexpected(temporary.error());
  auto file = open_file(work, *temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, kNewRemoteFileMode);
  if (!file) return std::unexpected(file.error());
  auto give_up = [&](std::string why) -> Result<void> {
    (void)file->close();
    (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  UniqueFd source = open_upload_source(local);
  if (!source) return give_up(local_error());
  auto copied = work.exclusively([&] { return copy_local_to_remote(work, source.get(), *file, TransferRun{}); });
  if (!copied) return give_up(copied.error());
  auto times = upload_attributes(work, r, target, target_attrs);
  if (!times) return give_up(times.error());
  if (auto set = handle_set(work, *file, *times); !set) return give_up(set.error());
  if (*copied != r.source->size) return give_up(sync_conflict(0, r.source->mtime, "Source changed during transfer"));
  source.reset();
  if (auto closed = file->close(); !closed) {
    (void)remove_file(work, *temporary);
    return closed;
  }
  if (auto v = verify_sync_snapshots(work, r); !v) {
    (void)remove_file(work, *temporary);
    return v;
  }
  return place_upload(work, r, *temporary, target);
}

Result<void> sync_download_file(SftpWork& work, const ApplyRequest& r, const std::string& remote,
                                const std::string& temporary, const std::string& target) {
  auto source = open_file(work, remote, LIBSSH2_FXF_READ, 0);
  if (!source) return std::unexpected(source.error());
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewLocalFileMode));
  if (!file) return fail(local_error());
  auto copied = copy_remote_to_local(work, *source, file.get(), r.source->size, TransferRun{});
  if (!copied) return std::unexpected(copied.error());
  if (r.destination) {
    struct stat old{};
    if (::lstat(target.c_str(), &old) != 0 || ::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(local_error());
  }
  const std::uint64_t ms = r.source->mtime;
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
  if (::futimens(file.get(), times) != 0) return fail(local_error());
  if (::fsync(file.get()) != 0) return fail(local_error());
  if (auto closed = file.close(); !closed) return fail(closed.error().text);
  if (*copied != r.source->size) return fail(sync_conflict(0, r.source->mtime, "Source changed during transfer"));
  if (auto v = verify_sync_snapshots(work, r); !v) return v;
  if (r.destination) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(local_error());
    return {};
  }
  // A new file: a hard link, which cannot replace anything that appeared.
  if (::link(temporary.c_str(), target.c_str()) != 0) return fail(local_error());
  if (::unlink(temporary.c_str()) != 0) return fail(local_error());
  return {};
}

Result<void> check_request(const ApplyRequest& r) {
  if (r.direction != "push" && r.direction != "pull") return fail("Invalid sync direction");
  const bool copy = (r.action == "upload" && r.direction == "push") || (r.action == "download" && r.direction == "pull");
  if (!copy && r.action != "delete") return fail("Invalid sync action");
  if (auto p = check_relative_sync_path(r.path); !p) return std::unexpected(p.error());
  for (const auto* snapshot : {&r.source, &r.destination})
    if (*snapshot && (*snapshot)->path != r.path) return fail("Snapshot path mismatch");
  if (r.action == "delete") {
    if (r.source || !r.destination) return fail("Invalid delete snapshot");
    return {};
  }
  if (!r.source) return fail("Missing source snapshot");
  if (r.destination && r.destination->mtime / 1000 > r.source->mtime / 1000)
    return fail(sync_conflict(r.destination->mtime, r.source->mtime, "Destination is newer"));
  return {};
}

Result<std::string> read_text_field(const Json& value) {
  if (!value.is_string()) return fail(lib::invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

// The bridge reads every `request` argument with this reader.
static const bool kRequestReader =
    lib::install_record_reader<ApplyRequest>("sftp_sync_apply", "request", parse_apply_request);

std::string sync_conflict(std::uint64_t current, std::uint64_t expected, std::string_view message) {
  return "SFTP_SYNC_CONFLICT:" + std::to_string(current) + ":" + std::to_string(expected) + ":" + std::string(message);
}

Result<ApplyRequest> parse_apply_request(const Json& v) {
  if (!v.is_object()) return fail(lib::invalid_type(v, "struct ApplyRequest"));
  ApplyRequest r;
  struct Text {
    const char* key;
    std::string* out;
    bool seen = false;
  };
  Text texts[] = {{"action", &r.action}, {"direction", &r.direction}, {"localRoot", &r.local_root},
                  {"path", &r.path}, {"remoteRoot", &r.remote_root}};
  for (auto& [key, value] : v.items()) {
    for (auto& t : texts) {
      if (key != t.key) continue;
      auto text = read_text_field(value);
      if (!text) return std::unexpected(text.error());
      *t.out = std::move(*text);
      t.seen = true;
    }
    if ((key == "source" || key == "destination") && !value.is_null()) {
      auto e = parse_sync_entry(value);
      if (!e) return std::unexpected(e.error());
      (key == "source" ? r.source : r.destination) = std::move(*e);
    }
  }
  for (const auto& t : texts)
    if (!t.seen) return fail("missing field `" + std::string(t.key) + "`");
  return r;
}

Result<void> apply_sync_item(SftpWork& work, const ApplyRequest& r) {
  if (auto ok = check_request(r); !ok) return ok;
  const SyncSide local = SyncSide::local(), remote = SyncSide::remote(work);
  std::string local_path, remote_path;
  auto resolve = [&](const SyncSide& side, const std::string& root, bool create, std::string& out) -> Result<void> {
    auto p = resolve_sync_path(side, root, r.path, create);
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
    return {};
  };
  const bool push = r.direction == "push";
  auto upload = [&](const std::optional<Attributes>& target) {
    if (r.source->size <= kPipelinedUpload) return sync_upload_pipelined(work, r, local_path, remote_path, target);
    return sync_upload_file(work, r, local_path, remote_path, target);
  };
  if (r.action == "upload") {
    if (auto p = resolve(local, r.local_root, false, local_path); !p) return p;
    // Where every folder on the way is there, one batch of LSTATs both
    // resolves the server's path and examines the target, which the
    // resolution and the first check did one after the other.
    if (auto walk = remote_walk(r); !walk.empty()) {
      auto answers = lstat_batch(work, walk);
      if (!answers) return std::unexpected(answers.error());
      bool folders = true;
      for (std::size_t i = 0; i + 1 < walk.size(); ++i)
        folders = folders && (*answers)[i] && *(*answers)[i] && is_directory(**(*answers)[i]);
      if (folders) {
        remote_path = walk.back();
        auto local_now = local.entry(local_path, r.path);
        if (!local_now) return std::unexpected(local_now.error());
        if (auto v = compare_sides(r, local_now, remote_entry_from_walk(r.remote_root, r.path, *answers)); !v) return v;
        const auto& target = answers->back();
        return upload(target && *target ? std::optional<Attributes>(**target) : std::nullopt);
      }
    }
    if (auto p = resolve(remote, r.remote_root, true, remote_path); !p) return p;
  } else if (r.action == "download") {
    if (auto p = resolve(local, r.local_root, true, local_path); !p) return p;
    if (auto p = resolve(remote, r.remote_root, false, remote_path); !p) return p;
  } else if (push) {
    if (auto p = resolve(remote, r.remote_root, false, remote_path); !p) return p;
  } else {
    if (auto p = resolve(local, r.local_root, false, local_path); !p) return p;
  }
  if (auto v = verify_sync_snapshots(work, r, Resolved{local_path, remote_path}); !v) return v;

  if (r.action == "delete") {
    if (push) return remove_file(work, remote_path);
    if (::unlink(local_path.c_str()) != 0) return fail(local_error());
    return {};
  }
  if (r.action == "upload") return upload(std::nullopt);
  const std::string temporary = local_path.substr(0, local_path.rfind('/') + 1) + ".pelko-sync-" + uuid_v4() + ".tmp";
  auto done = sync_download_file(work, r, remote_path, temporary, local_path);
  if (!done) ::unlink(temporary.c_str());
  return done;
}

}  // namespace pelko_lib::sftp
