#include "config/private_documents.h"

#include <mutex>

#include "config/config_dir.h"
#include "config/documents.h"
#include "lib/bridge.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::config {
namespace {

// A lock that stays refused once a holder ended by an exception, so a save
// that died half-way is never silently followed by another.
struct WorkspacesLock {
  std::mutex mutex;
  bool poisoned = false;
};
WorkspacesLock& workspaces_lock() {
  static WorkspacesLock lock;
  return lock;
}

Result<void> write_private_document(const std::filesystem::path& target, const Json& value) {
  auto text = stored_json_text(value);
  if (!text) return fail(text.error());
  auto written = platform::write_private_file(target, platform::private_temp_path(target), *text);
  if (!written) return fail(written.error().text());
  return {};
}

// Both private documents are read the one way: through private storage, so
// a link, a folder or a hard-linked file in a document's place is refused
// and never read, and the owner-only mode is put back on every load. Raw
// bytes go to the reader: text that is not UTF-8 fails there, with its
// position. A missing document is an empty list.
Result<Json> read_private_document(const std::filesystem::path& path) {
  auto fd = platform::open_private_existing(path, platform::Expect::File);
  if (!fd) {
    if (fd.error().missing()) return Json::array();
    return fail(fd.error().text);
  }
  auto bytes = platform::read_all(fd->get());
  fd->reset();
  if (!bytes) return fail(bytes.error().text);
  return parse_json_text(*bytes);
}

}  // namespace

Result<std::filesystem::path> workspaces_path() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "workspaces.json";
}

Result<Json> load_projects() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  return read_private_document(*dir / "projects.json");
}

Result<void> save_projects(const Json& projects) {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  return write_private_document(*dir / "projects.json", projects);
}

Result<Json> load_workspaces() {
  auto path = workspaces_path();
  if (!path) return fail(path.error());
  auto value = read_private_document(*path);
  if (!value) return value;
  if (!value->is_array()) return fail("invalid workspace file");
  return value;
}

Result<void> save_workspaces(const Json& workspaces) {
  auto path = workspaces_path();
  if (!path) return fail(path.error());
  if (!workspaces.is_array()) return fail("invalid workspace list");
  if (workspaces.size() > kMaxWorkspaces) return fail("workspace limit reached (100)");
  auto stored = stored_json_text(workspaces);
  if (!stored) return fail(stored.error());
  const std::string& text = *stored;
  if (text.size() > kMaxWorkspaceFileBytes) return fail("workspace file too large");

  WorkspacesLock& lock = workspaces_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return fail("poisoned lock: another task failed inside");
  lock.poisoned = true;
  auto written = platform::write_private_file(*path, platform::private_temp_path(*path), text);
  lock.poisoned = false;
  if (!written) return fail(written.error().text());
  return {};
}

Result<std::optional<std::string>> load_session_snapshot() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  auto fd = platform::open_private_existing(*dir / "session.json", platform::Expect::File);
  if (!fd) {
    if (fd.error().missing()) return std::optional<std::string>();
    return fail(fd.error().text);
  }
  auto bytes = platform::read_at_most(fd->get(), kMaxSessionSnapshotBytes + 1);
  if (!bytes) return fail(bytes.error().text);
  if (bytes->size() > kMaxSessionSnapshotBytes) return fail(kSessionSnapshotTooLargeText);
  if (!valid_utf8(*bytes)) return fail(kNotUtf8Text);
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> save_session_snapshot(const std::optional<std::string>& text) {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / "session.json";
  // Two saves of one page never pass each other: the page orders them, and
  // this keeps a second caller from racing the first.
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  if (!text) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
  }
  if (text->size() > kMaxSessionSnapshotBytes) return fail(kSessionSnapshotTooLargeText);
  auto written = platform::write_private_file(path, platform::private_temp_path(path), *text);
  if (!written) return fail(written.error().text());
  return {};
}

namespace {

Result<Json> text_or_null(Result<std::optional<std::string>> r) {
  if (!r) return fail(r.error());
  if (!*r) return Json();
  return Json(std::move(**r));
}

const lib::BodyRegistration load_session_snapshot_body{
    "load_session_snapshot", [](const lib::Call&) { return text_or_null(load_session_snapshot()); }};
const lib::BodyRegistration save_session_snapshot_body{
    "save_session_snapshot", [](const lib::Call& c) {
      return null_or_failure(save_session_snapshot(c.args.opt<std::string>("snapshot")));
    }};

const lib::BodyRegistration load_projects_body{"load_projects", [](const lib::Call&) { return load_projects(); }};
const lib::BodyRegistration save_projects_body{
    "save_projects", [](const lib::Call& c) { return null_or_failure(save_projects(c.args.json("projects"))); }};
const lib::BodyRegistration load_workspaces_body{"load_workspaces",
                                                 [](const lib::Call&) { return load_workspaces(); }};
const lib::BodyRegistration save_workspaces_body{
    "save_workspaces", [](const lib::Call& c) { return null_or_failure(save_workspaces(c.args.json("workspaces"))); }};

}  // namespace
}  // namespace pelko_lib::config
