#include "sftp/folder_transfers.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "localfs/entry_records.h"
#include "localfs/local_paths.h"
#include "platform/folder_listing.h"
#include "sftp/transfers.h"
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

Result<void> upload_tree(SftpWork& work, const std::string& local, const std::string& remote, std::uint32_t& count,
                         std::uint64_t token) {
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
    if (transfer_cancelled(work, token)) return fail(std::string(kTransferCancelledText));
    const std::string name(**next);
    const std::string child = localfs::join_path(local, name);
    struct stat st{};
    if (::lstat(child.c_str(), &st) != 0) return fail(os_error_text(errno));
    // Local names go as their bytes: the server takes any name a file can
    // have here.
    const std::string target = remote_child(remote, name);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = upload_tree(work, child, target, count, token); !r) return r;
    } else {
      if (auto r = upload_file(work, child, target, false, TransferRun{}); !r) return r;
      ++count;
    }
  }
}

Result<void> download_tree(SftpWork& work, const std::string& remote, const std::string& local, std::uint32_t& count,
                           int depth, std::uint64_t token) {
  if (depth > kMaxDownloadDepth) return fail(depth_text());
  if (has_nul(local)) return fail(std::string(kNulInPathText));
  std::error_code ec;
  std::filesystem::create_directories(local, ec);
  if (ec) return fail(os_error_text(ec.value()));
  auto entries = read_dir_entries(work, remote);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> seen;
  for (const RemoteEntry& entry : *entries) {
    if (transfer_cancelled(work, token)) return fail(std::string(kTransferCancelledText));
    EntryPlan plan = plan_entry(remote, entry);
    if (plan.action == EntryAction::Skip) {
      std::fprintf(stderr, "pelko: %s\n", plan.message.c_str());
      continue;
    }
    const std::string remote_path = remote_child(remote, entry.name);
    const std::string local_path = localfs::join_path(local, entry.name);
    struct stat st{};
    if (!seen.insert(localfs::listing_key(entry.name)).second && ::stat(local_path.c_str(), &st) == 0)
      return fail("Case-colliding remote names would overwrite one local file on this filesystem: " +
                  utf8_repair(entry.name));
    if (plan.action == EntryAction::Folder) {
      auto itself = stat_path(work, remote_path, Follow::NoLinks);
      if (!itself && work.broken()) return std::unexpected(itself.error());
      if (itself && is_link(*itself)) continue;  // a folder by its listing, a link by itself
      if (auto r = download_tree(work, remote_path, local_path, count, depth + 1, token); !r) return r;
    } else {
      // The listing's size is the entry's own: a link's is not its target's.
      std::optional<std::uint64_t> size;
      if (is_regular(entry.attrs) && (entry.attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) size = entry.attrs.filesize;
      if (auto r = download_file(work, remote_path, local_path, size, TransferRun{}); !r) return r;
      ++count;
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

EntryPlan plan_entry(std::string_view folder, const RemoteEntry& entry) {
  if (auto why = unsafe_name_reason(entry.name)) {
    std::string shown = utf8_repair(entry.name);
    for (char& c : shown)
      if (c == '\0') c = '?';
    return {EntryAction::Skip, "folder download skipped \"" + shown + "\" in " + utf8_repair(folder) + ": " + *why +
                                   " is never used as a local file name"};
  }
  return {is_directory(entry.attrs) ? EntryAction::Folder : EntryAction::File, {}};
}

Result<std::uint32_t> upload_folder(SftpWork& work, const std::string& local, const std::string& remote,
                                    std::uint64_t token) {
  std::uint32_t count = 0;
  if (auto r = upload_tree(work, local, remote, count, token); !r) return std::unexpected(r.error());
  return count;
}

Result<std::uint32_t> download_folder(SftpWork& work, const std::string& remote, const std::string& local,
                                      std::uint64_t token) {
  std::uint32_t count = 0;
  if (auto r = download_tree(work, remote, local, count, 0, token); !r) return std::unexpected(r.error());
  return count;
}

}  // namespace pelko_lib::sftp
