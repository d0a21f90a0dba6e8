#include "sftp/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "sftp/remote_ops.h"
#include "sftp/remote_replace.h"
#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

using platform::UniqueFd;

// What a copy keeps in flight. libssh2 sends every byte an upload call is
// given as SFTP requests of about 30 KB at once, and a download call asks
// the server ahead for four times the room it is given; all of that must
// arrive (or be answered) before the file can be closed, so a cancel waits
// for it. The copies keep about a quarter second of what the link carried
// lately in flight: on a slow link a cancel is felt at once, on a fast one
// the pipeline is as deep as before. The caps are the figures that measured
// fastest on loopback (a deeper pipeline only queues copies inside libssh2,
// and the data no longer stays in the processor's cache); a server's
// channel window lets about 2 MiB travel at once, as OpenSSH's client keeps.
constexpr std::size_t kInFlightFloor = 64 * 1024;
constexpr std::size_t kUploadInFlightCap = 2 * 1024 * 1024;
constexpr std::size_t kDownloadInFlightCap = 8 * 1024 * 1024;
constexpr std::size_t kReadAheadFactor = 4;  // libssh2's, for a download call's room
constexpr auto kPaceWindow = std::chrono::milliseconds(50);
constexpr double kInFlightSeconds = 0.25;
// The download's buffer, and the room in it below which it goes to the
// disk. Larger buffers measured slower, for the same reason as above.
constexpr std::size_t kDownloadBufferBytes = 2 * 1024 * 1024;
constexpr std::size_t kDownloadReadBytes = 512 * 1024;
constexpr std::size_t kSmallestDownloadBuffer = 4096;
constexpr mode_t kNewLocalFileMode = 0666;  // less the umask, as any new file

constexpr unsigned long kCreateExclusive = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
constexpr long kDefaultRemoteMode = 0644;

std::string local_error(int code = errno) { return os_error_text(code); }

std::string shrank(std::uint64_t copied, std::uint64_t expected) {
  return std::string(kShrankText) + " (" + std::to_string(copied) + " of " + std::to_string(expected) +
         " bytes copied)";
}

Result<UniqueFd> open_local_source(const std::string& path) {
  if (has_nul(path)) return fail(std::string(kNulInPathText));
  // Non-blocking open so that a FIFO cannot hang it; reads then block as usual.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(local_error());
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Appends up to `want` bytes read from `fd`; 0 at the end of the file. The
// new room is not cleared first: the read fills it.
Result<std::size_t> read_local(int fd, std::string& into, std::size_t want) {
  int error = 0;
  std::size_t got = 0;
  into.resize_and_overwrite(into.size() + want, [&](char* data, std::size_t size) {
    const std::size_t at = size - want;
    for (;;) {
      ssize_t n = ::read(fd, data + at, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      got = n < 0 ? 0 : static_cast<std::size_t>(n);
      return at + got;
    }
  });
  if (error) return fail(local_error(error));
  return got;
}

// How much a copy keeps in flight: a quarter second of what the link
// carried over the last stretch of at least `kPaceWindow`, between the
// floor and `cap`. It starts at the floor and grows with what comes back;
// it shrinks by at most half per stretch, so one slow moment (a busy disk)
// does not empty the pipeline.
class InFlight {
 public:
  explicit InFlight(std::size_t cap) : cap_(cap) {}
  std::size_t bytes() const { return bytes_; }
  void carried(std::size_t count) {
    since_mark_ += count;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - mark_;
    if (elapsed < kPaceWindow) return;
    const double want = double(since_mark_) / elapsed.count() * kInFlightSeconds;
    const double floor = std::max<double>(kInFlightFloor, double(bytes_) / 2);
    bytes_ = static_cast<std::size_t>(std::clamp<double>(want, floor, double(cap_)));
    mark_ = now;
    since_mark_ = 0;
  }

 private:
  std::size_t cap_;
  std::size_t bytes_ = kInFlightFloor;
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
  std::uint64_t since_mark_ = 0;
};

}  // namespace

// The copy of an upload: the local file into the open remote temporary
// file. `window` holds, from `acked` on, the bytes libssh2 has sent but not
// had acknowledged, then those it has not sent yet; libssh2 expects each
// call to start with the former again. The window is topped up to what may
// be in flight whenever less than half of that is left. A cancel lets what
// libssh2 has sent be acknowledged before it returns: a request cut off
// half-way would leave the channel out of step for the next one.
Result<std::uint64_t> copy_local_to_remote(SftpWork& work, int source, const SftpHandle& target, const TransferRun& run) {
  std::string window;
  std::size_t acked = 0;
  bool at_end = false;
  bool cancelled = false;
  std::uint64_t transferred = 0;
  InFlight in_flight(kUploadInFlightCap);
  for (;;) {
    // Every byte of the window was handed to libssh2 by the last call, so
    // after a cancel the window is only drained.
    if (!cancelled && transfer_cancelled(work, run.token)) cancelled = true;
    const std::size_t limit = in_flight.bytes();
    if (!cancelled && !at_end && window.size() - acked < limit / 2) {
      window.erase(0, acked);
      acked = 0;
      while (window.size() < limit) {
        auto n = read_local(source, window, limit - window.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          at_end = true;
          break;
        }
      }
    }
    if (acked == window.size()) {
      if (cancelled) return fail(std::string(kTransferCancelledText));
      return transferred;
    }
    ssize_t n =
        work.call([&] { return libssh2_sftp_write(target.raw(), window.data() + acked, window.size() - acked); });
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    if (n < 0) return fail(work.failure());
    if (n == 0) return fail(std::string(platform::kWriteWholeBufferText));
    acked += static_cast<std::size_t>(n);
    transferred += static_cast<std::uint64_t>(n);
    in_flight.carried(static_cast<std::size_t>(n));
    if (run.progress && !cancelled) run.progress->advance(transferred);
  }
}

// Writes a download's buffers to its file on a thread of its own, so that
// the connection's thread spends itself on the SSH work (decryption is the
// dearest part). At most `kWriterSlots` buffers wait; a full queue makes
// the handing thread wait. Owns its lock; the writes happen outside it.
namespace {

class DiskWriter {
 public:
  explicit DiskWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Whatever is still queued is dropped: a finished copy has called
  // `finish`, and a failed one throws its temporary file away.
  ~DiskWriter() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      queued_.clear();
    }
    changed_.notify_all();
    thread_.join();
  }
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Queues `full` and gives back a buffer to fill next (of any size);
  // fails once a write has failed.
  Result<std::string> hand_over(std::string full) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() < kWriterSlots || error_; });
    if (error_) return fail(*error_);
    queued_.push_back(std::move(full));
    std::string next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
    return next;
  }
  // Waits until everything queued is written; the first write failure.
  Result<void> finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (queued_.empty() && !writing_) || error_; });
    if (error_) return fail(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kWriterSlots = 3;
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty() || error_) return;
      std::string buffer = std::move(queued_.front());
      queued_.pop_front();
      writing_ = true;
      lock.unlock();
      auto written = platform::write_all(fd_, buffer);
      lock.lock();
      writing_ = false;
      if (!written) error_ = written.error().text;
      spare_.push_back(std::move(buffer));
      changed_.notify_all();
    }
  }
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  std::optional<std::string> error_;
  bool writing_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

// The copy of a download: open remote file into the local temporary file.
// Reads gather into a buffer while a full read-ahead's worth of room is left,
// then the buffer goes to the disk writer and reading goes on into another.
// Each read is given a quarter of what may be in flight as its room, as
// libssh2 asks the server ahead by four times the room. After a cancel the
// answers still on their way are dropped by libssh2 as they come, before
// the answer to the handle's close.
Result<std::uint64_t> copy_remote_to_local(SftpWork& work, const SftpHandle& source, int target,
                                           std::uint64_t expected, const TransferRun& run) {
  const auto buffer_bytes =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, kSmallestDownloadBuffer, kDownloadBufferBytes));
  auto sized = [&](std::string b) {
    b.resize_and_overwrite(buffer_bytes, [](char*, std::size_t n) { return n; });
    return b;
  };
  std::string buffer = sized({});
  const std::size_t flush_room = std::min(buffer_bytes, kDownloadReadBytes);
  std::uint64_t transferred = 0;
  std::size_t held = 0;
  InFlight in_flight(kDownloadInFlightCap);
  // A small file is written by this thread: a writer thread would cost more
  // than it saves.
  std::optional<DiskWriter> writer;
  if (buffer_bytes >= kDownloadBufferBytes) writer.emplace(target);
  auto hand_over = [&]() -> Result<void> {
    if (!writer) {
      if (auto w = platform::write_all(target, std::string_view(buffer.data(), held)); !w) return fail(w.error().text);
      held = 0;
      return {};
    }
    buffer.resize(held);
    auto next = writer->hand_over(std::move(buffer));
    if (!next) return std::unexpected(next.error());
    buffer = sized(std::move(*next));
    held = 0;
    return {};
  };
  for (;;) {
    if (transfer_cancelled(work, run.token)) return fail(std::string(kTransferCancelledText));
    const std::size_t room = std::min(buffer.size() - held, in_flight.bytes() / kReadAheadFactor);
    ssize_t n = work.call([&] { return libssh2_sftp_read(source.raw(), buffer.data() + held, room); });
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    if (n < 0) return fail(work.failure());
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    transferred += static_cast<std::uint64_t>(n);
    in_flight.carried(static_cast<std::size_t>(n));
    if (buffer.size() - held < flush_room) {
      if (auto f = hand_over(); !f) return std::unexpected(f.error());
    }
    if (run.progress) run.progress->advance(transferred);
  }
  if (held > 0) {
    if (auto f = hand_over(); !f) return std::unexpected(f.error());
  }
  if (writer) {
    if (auto done = writer->finish(); !done) return std::unexpected(done.error());
  }
  return transferred;
}


std::string transfer_display_name(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "..") return utf8_repair(path);
  return utf8_repair(last);
}

bool transfer_cancelled(SftpWork& work, std::uint64_t token) {
  return token != 0 && work.connection().cancelled_token().load() == token;
}

TransferProgress::TransferProgress(shell::AppHandle app, std::uint32_t connection_id, std::string path,
                                   std::string direction, std::uint64_t total)
    : app_(std::move(app)),
      connection_id_(connection_id),
      path_(std::move(path)),
      name_(transfer_display_name(path_)),
      direction_(std::move(direction)),
      total_(total) {}

// One event for every 64 KiB step, also when one answer of the server
// brought several: the page sees the same steps on any link.
void TransferProgress::advance(std::uint64_t transferred) {
  while (transferred - last_reported_ >= kProgressStepBytes) {
    last_reported_ += kProgressStepBytes;
    emit(last_reported_, total_);
  }
}

void TransferProgress::finish(std::uint64_t transferred) { emit(transferred, std::max(total_, transferred)); }

void TransferProgress::emit(std::uint64_t transferred, std::uint64_t total) const {
  // Queued for the page; nothing waits on it.
  (void)app_.emit("sftp-progress", Json{{"connectionId", connection_id_}, {"path", utf8_repair(path_)},
                                        {"name", name_}, {"transferred", transferred}, {"total", total},
                                        {"direction", direction_}});
}

Result<void> upload_file(SftpWork& work, const std::string& local, const std::string& remote, bool keep_target_mode,
                         const TransferRun& run) {
  auto source = open_local_source(local);
  if (!source) return std::unexpected(source.error());
  struct stat local_stat{};
  const std::uint64_t expected = ::fstat(source->get(), &local_stat) == 0 && S_ISREG(local_stat.st_mode)
                                     ? std::uint64_t(local_stat.st_size)
                                     : 0;
  if (run.progress) run.progress->set_total(expected);
  std::optional<Attributes> old;
  if (keep_target_mode) {
    auto target = stat_path(work, remote, Follow::Links);
    if (target && has_permissions(*target)) old = *target;
    if (!target && work.broken()) return std::unexpected(target.error());
  }
  auto temporary = temporary_for_target(remote);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto p = remote_path(remote); !p) return std::unexpected(p.error());
  const long mode = old ? static_cast<long>(old->permissions & kModeBits) : kDefaultRemoteMode;
  auto file = open_file(work, *temporary, kCreateExclusive, mode);
  if (!file) return std::unexpected(file.error());

  auto discard = [&](std::string why) -> Result<void> {
    (void)file->close();
    (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  auto copied = work.exclusively([&] { return copy_local_to_remote(work, source->get(), *file, run); });
  if (!copied) return discard(copied.error());
  if (*copied < expected) return discard(shrank(*copied, expected));
  // The creation mask of the server may have dropped bits of an existing
  // target's mode, and a write drops set-id bits: once written, the new
  // file gets them back (and the old owner, where it may).
  if (old) {
    if (auto taken = take_over_attributes(work, *file, *old, OwnerRule::BestEffort); !taken && work.broken())
      return discard(taken.error());
  }
  // A file that replaces another reaches the disk before the rename does.
  if (old && work.call([&] { return libssh2_sftp_fsync(file->raw()); }) != 0) {
    auto why = work.failure();
    if (work.broken()) return discard(why);
  }
  if (auto closed = file->close(); !closed) return discard(closed.error());
  if (auto placed = rename_replacing(work, *temporary, remote); !placed) {
    (void)remove_file(work, *temporary);
    return fail("SFTP rename failed: " + placed.error());
  }
  if (run.progress) run.progress->finish(*copied);
  return {};
}

std::string download_temporary(const std::string& local) {
  const std::string name = ".pelko-partial-" + uuid_v4();
  const auto slash = local.rfind('/');
  if (slash == std::string::npos) return local + name;
  return local.substr(0, slash + 1) + name;
}

Result<void> download_file(SftpWork& work, const std::string& remote, const std::string& local,
                           std::optional<std::uint64_t> size_hint, const TransferRun& run) {
  if (has_nul(local)) return fail(std::string(kNulInPathText));
  if (!size_hint) {
    auto attrs = stat_path(work, remote, Follow::Links);
    if (!attrs && work.broken()) return std::unexpected(attrs.error());
    size_hint = attrs ? size_or_zero(*attrs) : 0;
    if (run.progress) run.progress->set_total(*size_hint);
  }
  auto source = open_file(work, remote, LIBSSH2_FXF_READ, 0);
  if (!source) return std::unexpected(source.error());
  const std::string temporary = download_temporary(local);
  UniqueFd target(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewLocalFileMode));
  if (!target) return fail(local_error());
  auto discard = [&](std::string why) -> Result<void> {
    target.reset();
    ::unlink(temporary.c_str());
    return fail(std::move(why));
  };
  auto copied = copy_remote_to_local(work, *source, target.get(), *size_hint, run);
  if (!copied) return discard(copied.error());
  if (*copied < *size_hint) return discard(shrank(*copied, *size_hint));
  // An existing target hands its mode (and owner, where we may) to its
  // replacement, which reaches the disk before the rename does.
  struct stat old{};
  if (::stat(local.c_str(), &old) == 0) {
    if (::fchown(target.get(), old.st_uid, old.st_gid) != 0) { /* not ours to give: ours it stays */ }
    (void)::fchmod(target.get(), old.st_mode & 07777);
    if (::fsync(target.get()) != 0) return discard(local_error());
  }
  if (auto closed = target.close(); !closed) return discard(closed.error().text);
  if (::rename(temporary.c_str(), local.c_str()) != 0) return discard(local_error());
  if (run.progress) run.progress->finish(*copied);
  return {};
}

}  // namespace pelko_lib::sftp
