// The SFTP commands of connections, browsing, file operations and remote
// text. Task bodies already run on the blocking pool, so their remote work
// waits there; the two sync bodies only touch the table.
#include <variant>

#include "lib/bridge.h"
#include "localfs/entry_records.h"
#include "sessions/app_state.h"
#include "sessions/ssh_connect.h"
#include "sftp/remote_ops.h"
#include "sftp/remote_replace.h"
#include "sftp/remote_text.h"
#include "sftp/connection_call.h"
#include "sftp/sftp_connection.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

using lib::BodyRegistration;
using lib::Call;

inline constexpr long kNewFolderMode = 0755;

// Answers the works that give no value, such as mkdir, rename or chmod: success is a default
// `Json`, and a failure never gets as far as these overloads.
Json answer_of(std::monostate) { return Json(); }
Json answer_of(std::string text) { return Json(std::move(text)); }
Json answer_of(const localfs::StatRecord& r) { return localfs::to_json(r); }
Json answer_of(const std::vector<localfs::ListingEntry>& entries) { return localfs::to_json(entries); }

// The common pattern with the answers above.
template <class Work>
Result<Json> with_connection(const Call& c, Work&& work) {
  // The overload is picked at compile time from the type the work yields, so a work with a new
  // result type needs its own `answer_of`.
  return on_connection(c, std::forward<Work>(work), [](auto value) { return answer_of(std::move(value)); });
}

// Turns raw directory entries into records for the page. Trailing slashes are stripped before one
// is put back, so "/srv//" gives the prefix "/srv/", and "/" strips to nothing and gives "/",
// making "etc" into "/etc" rather than "//etc".
std::vector<localfs::ListingEntry> listing_of(std::string_view folder, std::vector<RemoteEntry> remote) {
  std::string_view base = folder;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string prefix = utf8_repair(base) + "/";
  std::vector<localfs::ListingEntry> entries;
  entries.reserve(remote.size());
  for (auto& r : remote) {
    localfs::ListingEntry e;
    // Names need not be UTF-8; the page's text shows the replacement
    // character where a byte was not (such an entry cannot be opened by
    // its shown name).
    e.name = valid_utf8(r.name) ? std::move(r.name) : utf8_repair(r.name);
    // Built from `e.name`, since `r.name` may have been moved from by now.
    e.path = prefix + e.name;
    e.is_dir = is_directory(r.attrs);
    e.size = size_or_zero(r.attrs);
    // Kept in the unit the server reports, unlike `sftp_stat`, which multiplies by 1000.
    e.mtime = mtime_or_zero(r.attrs);
    // An entry sent without permission bits is rendered as mode 0.
    e.perms = localfs::perms_text(has_permissions(r.attrs) ? static_cast<std::uint32_t>(r.attrs.permissions) : 0);
    entries.push_back(std::move(e));
  }
  localfs::sort_listing(entries);
  return entries;
}

// ---- connections ----

const BodyRegistration connect{"sftp_connect", [](const Call& c) -> Result<Json> {
  auto session = sessions::ssh_connect(sessions::profile_arg(c.args), sessions::PromptContext{c.app});
  if (!session) return std::unexpected(session.error());
  auto connection = SftpConnection::open(std::move(*session));
  if (!connection) return std::unexpected(connection.error());
  // The id is drawn only once both the session and its SFTP channel are up, so a failed connect
  // leaves nothing in the table.
  const std::uint32_t id = c.app.state<sessions::AppState>().next_id();
  table_of(c).insert(id, std::move(*connection));
  return Json(id);
}};

const BodyRegistration disconnect{"sftp_disconnect", [](const Call& c) -> Result<Json> {
  // Answered on the main thread: the id is gone at once, but a last release
  // talks to the server (channel close), so it happens on the pool.
  if (auto held = table_of(c).remove(c.args.u32("id"))) c.app.spawn_blocking([held = std::move(held)] {});
  // An id the table does not hold gets the same empty answer, so a repeated disconnect is no
  // error.
  return Json();
}};

// Gives the same connection a second id. Both ids share one lock, one broken state and one cancel
// token, and the connection closes only after its last holder lets go, so each id needs its own
// disconnect.
const BodyRegistration retain{"sftp_editor_retain", [](const Call& c) -> Result<Json> {
  auto& table = table_of(c);
  auto connection = table.get(c.args.u32("id"));
  if (!connection) return std::unexpected(connection.error());
  const std::uint32_t id = c.app.state<sessions::AppState>().next_id();
  table.insert(id, std::move(*connection));
  return Json(id);
}};

// Sets an atomic without beginning a work, so it gets through while a transfer holds the
// connection lock. Only the latest token is kept: a second cancel overwrites the first.
const BodyRegistration cancel{"sftp_cancel", [](const Call& c) -> Result<Json> {
  auto connection = table_of(c).get(c.args.u32("id"));
  if (!connection) return std::unexpected(connection.error());
  (*connection)->cancelled_token().exchange(c.args.u64("token"));
  return Json();
}};

// ---- browsing ----

const BodyRegistration home{"sftp_home", [](const Call& c) -> Result<Json> {
  // The server resolves "." to the folder the login starts in.
  return on_connection(c, [](SftpWork& w) { return real_path(w, "."); },
                       [](std::string path) { return Json(utf8_repair(path)); });
}};

const BodyRegistration list{"sftp_list", [](const Call& c) -> Result<Json> {
  const std::string& path = c.args.text("path");
  return on_connection(c, [&](SftpWork& w) { return read_dir_entries(w, path); },
                       [&](std::vector<RemoteEntry> remote) { return answer_of(listing_of(path, std::move(remote))); });
}};

const BodyRegistration stat{"sftp_stat", [](const Call& c) -> Result<Json> {
  const std::string& path = c.args.text("path");
  // Links are followed, so a link to a folder is reported as a folder.
  return on_connection(c, [&](SftpWork& w) { return stat_path(w, path, Follow::Links); },
                       [](const Attributes& a) {
                         const bool dir = is_directory(a);
                         // Folders report size 0, and seconds become milliseconds: 1700000000
                         // turns into 1700000000000.
                         return answer_of(localfs::StatRecord{dir, dir ? 0 : size_or_zero(a), mtime_or_zero(a) * 1000});
                       });
}};

// ---- file operations ----

const BodyRegistration mkdir_body{"sftp_mkdir", [](const Call& c) -> Result<Json> {
  return with_connection(c, [&](SftpWork& w) { return make_folder(w, c.args.text("path"), kNewFolderMode); });
}};

const BodyRegistration remove_body{"sftp_remove", [](const Call& c) -> Result<Json> {
  return with_connection(c, [&](SftpWork& w) {
    const std::string& path = c.args.text("path");
    // The caller's flag alone picks the request; the entry's real kind is not looked up first.
    return c.args.boolean("isDir") ? remove_folder(w, path) : remove_file(w, path);
  });
}};

const BodyRegistration rename_body{"sftp_rename", [](const Call& c) -> Result<Json> {
  // An existing file at `to` is replaced, but if either side is a folder the server's first
  // refusal is returned.
  return with_connection(c, [&](SftpWork& w) { return rename_replacing(w, c.args.text("from"), c.args.text("to")); });
}};

const BodyRegistration chmod_body{"sftp_chmod", [](const Call& c) -> Result<Json> {
  // `mode` arrives as a plain number, so octal 0644 is sent as 420.
  return with_connection(c, [&](SftpWork& w) { return set_permissions(w, c.args.text("path"), c.args.u32("mode")); });
}};

// ---- remote text ----

const BodyRegistration read_text{"sftp_read_text", [](const Call& c) -> Result<Json> {
  return with_connection(c, [&](SftpWork& w) {
    // `maxBytes` can lower the 4 MiB cap but not raise it. The answer does not tell whether text
    // was cut, and a cut inside a multi-byte character shows as a replacement character.
    return read_remote_text(w, c.args.text("path"), c.args.u64("maxBytes"));
  });
}};

const BodyRegistration write_text{"sftp_write_text", [](const Call& c) -> Result<Json> {
  return with_connection(c, [&](SftpWork& w) {
    // `contents` becomes the whole file, so writing back a capped read would drop everything past
    // the cap.
    return write_remote_text(w, c.args.text("path"), c.args.text("contents"));
  });
}};

}  // namespace
}  // namespace pelko_lib::sftp
