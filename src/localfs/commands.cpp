// The local file commands as the page calls them.
#include "lib/bridge.h"
#include "localfs/local_files.h"
#include "localfs/local_paths.h"

namespace pelko_lib::localfs {
namespace {

using lib::BodyRegistration;
using lib::Call;

Result<Json> null_or_failure(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return Json();
}

const BodyRegistration list_dir{"list_local_dir", [](const Call& c) -> Result<Json> {
  auto entries = list_local_dir(c.args.text("path"));
  if (!entries) return std::unexpected(entries.error());
  return to_json(*entries);
}};

const BodyRegistration home{"local_home", [](const Call&) -> Result<Json> { return Json(local_home()); }};

const BodyRegistration parent{"local_path_parent", [](const Call& c) -> Result<Json> {
  auto r = local_path_parent(c.args.text("path"));
  if (!r) return std::unexpected(r.error());
  return *r ? Json(**r) : Json();
}};

const BodyRegistration join{"local_path_join", [](const Call& c) -> Result<Json> {
  auto r = local_path_join(c.args.text("directory"), c.args.text("name"));
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}};

const BodyRegistration mkdir_body{"local_mkdir", [](const Call& c) -> Result<Json> {
  return null_or_failure(local_mkdir(c.args.text("path")));
}};

const BodyRegistration delete_body{"local_delete", [](const Call& c) -> Result<Json> {
  return null_or_failure(local_delete(c.args.text("path"), c.args.boolean("isDir")));
}};

const BodyRegistration rename_body{"local_rename", [](const Call& c) -> Result<Json> {
  return null_or_failure(local_rename(c.args.text("from"), c.args.text("to")));
}};

const BodyRegistration write_body{"local_write_text", [](const Call& c) -> Result<Json> {
  return null_or_failure(local_write_text(c.args.text("path"), c.args.text("contents")));
}};

const BodyRegistration chmod_body{"local_chmod", [](const Call& c) -> Result<Json> {
  return null_or_failure(local_chmod(c.args.text("path"), c.args.u32("mode")));
}};

const BodyRegistration stat_body{"local_stat", [](const Call& c) -> Result<Json> {
  auto r = local_stat(c.args.text("path"));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}};

// A task command: the bridge already runs it on the blocking pool, so the
// file work never holds the main thread or a worker.
const BodyRegistration read_text{"local_read_text", [](const Call& c) -> Result<Json> {
  auto r = local_read_text(c.args.text("path"), c.args.u64("maxBytes"));
  if (!r) return std::unexpected(r.error());
  return Json(std::move(*r));
}};

// A task command, like the read: the file is read and hashed off the main thread.
const BodyRegistration digest_body{"local_file_digest", [](const Call& c) -> Result<Json> {
  auto r = local_file_digest(c.args.text("path"), c.args.u64("maxBytes"));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}};

}  // namespace
}  // namespace pelko_lib::localfs
