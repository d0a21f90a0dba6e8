// Folder-sync commands: the two roots checked and made canonical, one
// folder level of either tree, and one planned item applied. They keep no
// state; every call checks its roots and paths again.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/bridge.h"
#include "sftp/connection_call.h"
#include "sftp/folder_sync/sync_apply.h"
#include "sftp/folder_sync/sync_paths.h"
#include "sftp/folder_transfers.h"
#include "sftp/lstat_batch.h"
#include "sftp/remote_ops.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

using lib::BodyRegistration;
using lib::Call;

// Both paths are absolute and valid UTF-8 once `sync_roots` returns them: the local one as
// `realpath` resolves it, the remote one as the server does.
struct Roots {
  std::string local, remote;
};

// Goes from cheap to costly: the form of both paths, then the local disk, then the server, so a
// bad local folder fails before this function asks the server anything.
Result<Roots> sync_roots(SftpWork& work, const std::string& local, const std::string& remote) {
  if (local.empty() || local.front() != '/' || remote.empty() || remote.front() != '/')
    return fail("Choose absolute folder paths");
  // `realpath` takes a C string and would stop at a NUL, resolving "/a" when given "/a\0b".
  if (has_nul(local)) return fail(std::string(kNulInPathText));
  // Given a null buffer, `realpath` allocates the result with malloc, so it must be released with
  // free on every return.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(local.c_str(), nullptr), &std::free);
  if (!real) return fail(os_error_text(errno));
  Roots roots{real.get(), {}};
  // A local path may hold any bytes but the answer is JSON text, so one that is not UTF-8 is
  // refused here.
  if (!valid_utf8(roots.local)) return fail("Non-UTF-8 local path");
  auto canonical = real_path(work, remote);
  if (!canonical) return std::unexpected(canonical.error());
  if (!valid_utf8(*canonical)) return fail("Non-UTF-8 remote path");
  roots.remote = std::move(*canonical);
  // An empty relative path stands for the root itself. Only the error matters in these two calls;
  // the resolved paths are dropped.
  if (auto l = resolve_sync_path(SyncSide::local(), roots.local, "", false); !l) return std::unexpected(l.error());
  if (auto r = resolve_sync_path(SyncSide::remote(work), roots.remote, "", false); !r)
    return std::unexpected(r.error());
  return roots;
}

// Lists one level without descending. Entries keep the order of `members`, and a failure drops the
// whole listing, so a caller never gets a partial one as if it were complete.
Result<std::vector<SyncEntry>> sync_list(const SyncSide& side, const std::string& root, const std::string& relative) {
  auto folder = resolve_sync_path(side, root, relative, false);
  if (!folder) return std::unexpected(folder.error());
  auto itself = side.entry(*folder, relative);
  if (!itself) return std::unexpected(itself.error());
  if (auto d = sync_not_directory_error(*itself); !d) return std::unexpected(d.error());
  auto members = side.members(*folder);
  if (!members) return std::unexpected(members.error());
  sync_list_pause(*folder);
  std::vector<SyncEntry> entries;
  entries.reserve(members->size());
  // Remote names are examined in batches whose requests travel together
  // (`lstat_batch`); a name that fails its checks first has the names
  // before it examined, so the first failure in reading order is the one
  // reported, as when each name was examined in turn.
  std::vector<std::string> batch_full, batch_path;
  // Answers are matched to names by index, so `batch_full` and `batch_path` must be filled and
  // cleared together. On the local side both stay empty and this returns before it touches
  // `side.work()`.
  auto examine_batch = [&]() -> Result<void> {
    if (batch_full.empty()) return {};
    auto answers = lstat_batch(side.work(), batch_full);
    if (!answers) return std::unexpected(answers.error());
    for (std::size_t i = 0; i < answers->size(); ++i) {
      auto& answer = (*answers)[i];
      if (!answer) return std::unexpected(answer.error());
      // The request itself worked but found nothing: the name was in `members` and is gone by now.
      if (!*answer) return fail("Directory changed during scan; preview again");
      auto e = remote_entry_of(**answer, batch_path[i]);
      if (!e) return std::unexpected(e.error());
      entries.push_back(std::move(*e));
    }
    batch_full.clear();
    batch_path.clear();
    return {};
  };
  for (const std::string& name : *members) {
    // A server's name is only ever one path component.
    if (side.is_remote()) {
      // No attributes have been read yet, so empty ones are passed. A skipped name is logged and
      // left out, while a name failing the checks below ends the listing.
      if (auto plan = plan_entry(*folder, RemoteEntry{name, {}}); plan.action == EntryAction::Skip) {
        std::fprintf(stderr, "pelko: %s\n", plan.message.c_str());
        continue;
      }
    }
    auto checked = [&]() -> Result<void> {
      if (!valid_utf8(name)) return fail("Non-UTF-8 filename");
      if (auto p = check_relative_sync_path(name); !p) return std::unexpected(p.error());
      return {};
    }();
    if (!checked) {
      if (auto b = examine_batch(); !b) return std::unexpected(b.error());
      return std::unexpected(checked.error());
    }
    // Relative to the root, with no leading slash: "docs" and "a.txt" give "docs/a.txt", while at
    // the root it is just "a.txt".
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = join_sync_path(*folder, name);
    if (side.is_remote()) {
      if (auto p = remote_path(full); !p) {
        if (auto b = examine_batch(); !b) return std::unexpected(b.error());
        return std::unexpected(p.error());
      }
      batch_full.push_back(full);
      batch_path.push_back(path);
      continue;
    }
    // Each name examined as it is now, without following links.
    auto e = side.entry(full, path);
    if (!e) return std::unexpected(e.error());
    if (!*e) return fail("Directory changed during scan; preview again");
    entries.push_back(std::move(**e));
  }
  // When no remote name failed its checks, all the queued LSTATs are sent here, and only now do
  // the remote entries reach `entries`.
  if (auto b = examine_batch(); !b) return std::unexpected(b.error());
  return entries;
}

Json entries_answer(const std::vector<SyncEntry>& entries) { return to_json(entries); }
// An applied item has no value to hand back, so success is JSON null.
Json null_answer(std::monostate) { return Json(); }

const BodyRegistration roots{"sftp_sync_roots", [](const Call& c) -> Result<Json> {
  return on_connection(
      c, [&](SftpWork& w) { return sync_roots(w, c.args.text("local"), c.args.text("remote")); },
      [](const Roots& r) { return Json{{"local", r.local}, {"remote", r.remote}}; });
}};

// The presence of `id` picks the side: without it the local disk is listed and no connection is
// used.
const BodyRegistration list{"sftp_sync_list", [](const Call& c) -> Result<Json> {
  const std::string& root = c.args.text("root");
  const std::string& relative = c.args.text("relative");
  if (!c.args.has("id")) {
    auto entries = sync_list(SyncSide::local(), root, relative);
    if (!entries) return std::unexpected(entries.error());
    return to_json(*entries);
  }
  return on_connection(c, [&](SftpWork& w) { return sync_list(SyncSide::remote(w), root, relative); },
                       entries_answer, Hold::PerCall);
}};

// `request` is decoded by the reader that sync_apply.cpp installs under this same command and
// argument name, so the names must change together.
const BodyRegistration apply{"sftp_sync_apply", [](const Call& c) -> Result<Json> {
  return on_connection(c, [&](SftpWork& w) { return apply_sync_item(w, c.args.get<ApplyRequest>("request")); },
                       null_answer, Hold::PerCall);
}};

}  // namespace
}  // namespace pelko_lib::sftp
