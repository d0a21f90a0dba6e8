#include "sftp/folder_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "localfs/entry_records.h"
#include "localfs/local_paths.h"
#include "platform/folder_listing.h"
#include "platform/unique_fd.h"
#include "sftp/transfers.h"
#include "util/encoding.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

std::string remote_child(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder == "/") return "/" + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::string depth_text() {
  return "Directory nesting exceeds " + std::to_string(kMaxDownloadDepth) +
         " levels; not descending further (possible symlink cycle)";
}

// The files of a folder upload on their way several at once: the walk
// queues each file it meets, and each lane uploads from the queue on a
// pooled channel of its own, so the requests of several files are on the
// wire together instead of one round trip after another. The first failure
// stops the queue; files already on their way finish (each still through
// its temporary file) before the walk answers with that failure.
class UploadLanes {
 public:
  UploadLanes(SftpConnection& connection, std::uint64_t token) : connection_(connection), token_(token) {}
  ~UploadLanes() { stop(); }

  // False once a file has failed: the walk goes no further.
  bool add(std::string local, std::string remote) {
    std::unique_lock lock(mutex_);
    if (lanes_.size() + 1 < kLanes) lanes_.emplace_back([this] { run_lane(); });
    room_.wait(lock, [&] { return failure_ || queue_.size() < kQueued; });
    if (failure_) return false;
    queue_.emplace_back(std::move(local), std::move(remote));
    work_.notify_one();
    return true;
  }
  // After a whole walk: the walk's own work takes files from the queue too
  // until it is empty, then every lane is waited for. The first failure.
  Result<void> finish(SftpWork& walker) {
    drain(walker, true);
    return stop();
  }
  // After the walk failed: what is queued is not begun, what is on its way
  // ends. A file's failure, should one have come first.
  Result<void> abandon() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    return stop();
  }
  std::uint32_t count() const { return count_.load(); }

 private:
  // The walk keeps a pooled channel of its own; the lanes take the rest.
  static constexpr std::size_t kLanes = SftpConnection::kSharedChannels;
  static constexpr std::size_t kQueued = 64;

  Result<void> stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    for (auto& lane : lanes_) lane.join();
    lanes_.clear();
    if (failure_) return fail(*failure_);
    return {};
  }
  void run_lane() {
    auto work = connection_.begin_shared();
    if (!work) return keep(work.error());
    drain(*work, false);
  }
  // Uploads from the queue until it is closed (or, for the walk's work,
  // empty) or a file has failed.
  void drain(SftpWork& work, bool until_empty) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!until_empty) work_.wait(lock, [&] { return closed_ || failure_ || !queue_.empty(); });
      if (failure_ || queue_.empty()) return;
      auto [local, remote] = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      Result<void> done = transfer_cancelled(work, token_)
                              ? Result<void>(fail(std::string(kTransferCancelledText)))
                              : upload_file(work, local, remote, false, TransferRun{token_, nullptr});
      lock.lock();
      if (done) {
        ++count_;
      } else if (!failure_) {
        failure_ = done.error();
        room_.notify_all();
        work_.notify_all();
      }
    }
  }
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(text);
    room_.notify_all();
    work_.notify_all();
  }

  SftpConnection& connection_;
  const std::uint64_t token_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::atomic<std::uint32_t> count_{0};
  std::vector<std::thread> lanes_;
};

// What one walk carries from folder to folder.
struct Walk {
  std::uint64_t token = 0;
  bool folds_case = true;
  FolderResult result;
  UploadLanes* lanes = nullptr;  // an upload's files go there when it has lanes
};

std::string relative_child(std::string_view relative, std::string_view name) {
  std::string shown = utf8_repair(name);
  for (char& c : shown)
    if (c == '\0') c = '?';
  return relative.empty() ? shown : std::string(relative) + "/" + shown;
}

void skip(Walk& walk, std::string path, std::string reason, const std::string& message) {
  std::fprintf(stderr, "pelko: %s\n", message.c_str());
  walk.result.skipped.push_back({std::move(path), std::move(reason)});
}

std::string local_kind_reason(mode_t mode) { return special_kind(mode & S_IFMT).value_or("not a plain file"); }

Result<void> upload_tree(SftpWork& work, const std::string& local, const std::string& remote,
                         const std::string& relative, Walk& walk) {
  // An existing folder (or any other refusal) is not reported; a transport
  // failure is, since nothing further can work.
  if (auto made = make_folder(work, remote, 0755); !made && work.broken()) return made;
  if (has_nul(local)) return fail(std::string(kNulInPathText));
  auto listing = platform::FolderListing::open(local);
  if (!listing) return fail(listing.error().text);
  for (;;) {
    auto next = listing->next();
    if (!next) return fail(next.error().text);
    if (!*next) return {};
    if (transfer_cancelled(work, walk.token)) return fail(std::string(kTransferCancelledText));
    const std::string name(**next);
    const std::string child = localfs::join_path(local, name);
    struct stat st{};
    if (::lstat(child.c_str(), &st) != 0) return fail(os_error_text(errno));
    // Local names go as their bytes: the server takes any name a file can
    // have here.
    const std::string target = remote_child(remote, name);
    const std::string shown = relative_child(relative, name);
    // A FIFO, socket or device (or a link to one) would be opened and read
    // as a file: a FIFO without a writer gives nothing, or waits.
    struct stat followed = st;
    if (S_ISLNK(st.st_mode) && ::stat(child.c_str(), &followed) != 0) followed = st;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(followed.st_mode) && !S_ISDIR(followed.st_mode) &&
        !S_ISLNK(followed.st_mode)) {
      skip(walk, shown, local_kind_reason(followed.st_mode),
           "folder upload skipped \"" + shown + "\": " + local_kind_reason(followed.st_mode) +
               " is not a plain file");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = upload_tree(work, child, target, shown, walk); !r) return r;
    } else if (walk.lanes) {
      // The lanes' failure is the walk's answer (`upload_folder`).
      if (!walk.lanes->add(child, target)) return fail(std::string());
    } else {
      if (auto r = upload_file(work, child, target, false, TransferRun{walk.token, nullptr}); !r) return r;
      ++walk.result.count;
    }
  }
}

Result<void> download_tree(SftpWork& work, const std::string& remote, const std::string& local,
                           const std::string& relative, int depth, Walk& walk) {
  if (depth > kMaxDownloadDepth) return fail(depth_text());
  if (has_nul(local)) return fail(std::string(kNulInPathText));
  std::error_code ec;
  std::filesystem::create_directories(local, ec);
  if (ec) return fail(os_error_text(ec.value()));
  auto entries = read_dir_entries(work, remote);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> seen;
  for (const RemoteEntry& entry : *entries) {
    if (transfer_cancelled(work, walk.token)) return fail(std::string(kTransferCancelledText));
    const std::string shown = relative_child(relative, entry.name);
    EntryPlan plan = plan_entry(remote, entry);
    if (plan.action == EntryAction::Skip) {
      skip(walk, shown, plan.reason, plan.message);
      continue;
    }
    const std::string remote_path = remote_child(remote, entry.name);
    const std::string local_path = localfs::join_path(local, entry.name);
    struct stat st{};
    if (walk.folds_case && !seen.insert(localfs::listing_key(entry.name)).second && ::stat(local_path.c_str(), &st) == 0)
      return fail("Case-colliding remote names would overwrite one local file on this filesystem: " +
                  utf8_repair(entry.name));
    if (plan.action == EntryAction::Folder) {
      auto itself = stat_path(work, remote_path, Follow::NoLinks);
      if (!itself && work.broken()) return std::unexpected(itself.error());
      if (itself && is_link(*itself)) continue;  // a folder by its listing, a link by itself
      if (auto r = download_tree(work, remote_path, local_path, shown, depth + 1, walk); !r) return r;
    } else {
      // A link is opened through: what it points to must be a file too.
      if (is_link(entry.attrs)) {
        auto target = stat_path(work, remote_path, Follow::Links);
        if (!target && work.broken()) return std::unexpected(target.error());
        if (target && has_permissions(*target)) {
          if (auto kind = special_kind(target->permissions & kTypeMask)) {
            skip(walk, shown, *kind,
                 "folder download skipped \"" + shown + "\": it links to " + *kind + ", not a plain file");
            continue;
          }
        }
      }
      // The listing's size is the entry's own: a link's is not its target's.
      std::optional<std::uint64_t> size;
      if (is_regular(entry.attrs) && (entry.attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) size = entry.attrs.filesize;
      if (auto r = download_file(work, remote_path, local_path, size, TransferRun{walk.token, nullptr}); !r) return r;
      ++walk.result.count;
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> unsafe_name_reason(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a name that points to a folder itself";
  if (name.find('/') != std::string_view::npos) return "a name holding \"/\"";
  if (name.find('\0') != std::string_view::npos) return "a name holding NUL";
  return std::nullopt;
}

std::optional<std::string> special_kind(std::uint32_t type_bits) {
  switch (type_bits) {
    case kTypeRegular:
    case kTypeDirectory:
    case kTypeLink:
      return std::nullopt;
    case 0010000:
      return "a FIFO";
    case 0140000:
      return "a socket";
    case 0020000:
      return "a character device";
    case 0060000:
      return "a block device";
    default:
      return "a special file";
  }
}

EntryPlan plan_entry(std::string_view folder, const RemoteEntry& entry) {
  std::string shown = utf8_repair(entry.name);
  for (char& c : shown)
    if (c == '\0') c = '?';
  if (auto why = unsafe_name_reason(entry.name)) {
    return {EntryAction::Skip,
            "folder download skipped \"" + shown + "\" in " + utf8_repair(folder) + ": " + *why +
                " is never used as a local file name",
            *why};
  }
  if (has_permissions(entry.attrs)) {
    if (auto kind = special_kind(entry.attrs.permissions & kTypeMask))
      return {EntryAction::Skip,
              "folder download skipped \"" + shown + "\" in " + utf8_repair(folder) + ": " + *kind +
                  " is not a plain file",
              *kind};
  }
  return {is_directory(entry.attrs) ? EntryAction::Folder : EntryAction::File, {}, {}};
}

Result<FolderResult> upload_folder(SftpWork& work, const std::string& local, const std::string& remote,
                                   std::uint64_t token) {
  Walk walk{token, true, {}};
  // On a pooled channel the files go several at once; on the connection's
  // own channel (a server that allows no more) one after another.
  std::optional<UploadLanes> lanes;
  if (work.shared()) walk.lanes = &lanes.emplace(work.connection(), token);
  auto walked = upload_tree(work, local, remote, "", walk);
  if (lanes) {
    auto files = walked ? lanes->finish(work) : lanes->abandon();
    if (!files) return std::unexpected(files.error());
    walk.result.count += lanes->count();
  }
  if (!walked) return std::unexpected(walked.error());
  return std::move(walk.result);
}

Result<FolderResult> download_folder(SftpWork& work, const std::string& remote, const std::string& local,
                                     std::uint64_t token) {
  Walk walk{token, true, {}};
  // The local folder is made first, so that its file system can be asked
  // once whether it folds case; the walk makes it (and fails) as before.
  if (!has_nul(local)) {
    std::error_code ec;
    if (std::filesystem::create_directories(local, ec), !ec) walk.folds_case = folds_case(local);
  }
  if (auto r = download_tree(work, remote, local, "", 0, walk); !r) return std::unexpected(r.error());
  return std::move(walk.result);
}

bool folds_case(const std::string& folder) {
  const std::string name = ".pelko-case-probe-" + uuid_v4();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string probe = localfs::join_path(folder, name);
  platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return true;
  fd.reset();
  struct stat st{};
  const bool folds = ::lstat(localfs::join_path(folder, upper).c_str(), &st) == 0;
  ::unlink(probe.c_str());
  return folds;
}

}  // namespace pelko_lib::sftp
