/*
 * Keeps the audit log in one file that each call locates afresh, so appending, reading and
 * clearing share nothing but its path in the configuration folder. Appending turns an event into
 * one line of JSON; reading walks the text line by line and holds on to the newest entries that
 * parse. The registrations at the end offer these operations as bridge commands, and the append
 * command supplies the time stamp itself.
 */
#include "vault/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "config/config_dir.h"
#include "config/documents.h"
#include "lib/bridge.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::vault {

namespace {
// Like every document of ours: the user's alone.
constexpr unsigned kAuditLogMode = 0600;
}  // namespace

// The given `ts` replaces one the event carries, and an event that is not an object gives way to
// an empty one: the text "x" at 1700000000 is logged as {"ts":1700000000}.
Result<void> audit_append(const Json& event, std::uint64_t ts) {
  Json entry = event.is_object() ? event : Json::object();
  entry["ts"] = ts;
  const std::string line = to_text(entry) + "\n";
  auto dir = config::config_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / kAuditLogFile;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kAuditLogMode));
  if (!fd) return fail(os_error_text(errno));
  if (auto w = platform::write_all(fd.get(), line); !w) return fail(w.error().text);
  // A write error may surface only at close, so its result counts too.
  if (auto c = fd.close(); !c) return fail(c.error().text);
  return {};
}

Result<Json> audit_read(std::uint64_t limit) {
  auto dir = config::config_dir();
  if (!dir) return fail(dir.error());
  auto text = platform::read_file(*dir / kAuditLogFile);
  if (!text) return Json::array();
  std::deque<Json> kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    // One damaged line hides only itself, never the rest of the history.
    if (!valid_utf8(line) || config::trim_white_space(line).empty()) continue;
    auto value = parse_json_text(line);
    if (!value) continue;
    kept.push_back(std::move(*value));
    // Dropping the oldest here bounds the memory held: with a limit of 2, entries a, b and c leave
    // b and c, and a limit of 0 leaves none.
    if (kept.size() > limit) kept.pop_front();
  }
  Json entries = Json::array();
  for (Json& e : kept) entries.push_back(std::move(e));
  return entries;
}

Result<void> audit_clear() {
  auto dir = config::config_dir();
  if (!dir) return fail(dir.error());
  // Only a log that is not there counts as cleared.
  if (::unlink((*dir / kAuditLogFile).c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

namespace {

using lib::BodyRegistration;
using lib::Call;

std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast alone would wrap to a huge
  // number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

const BodyRegistration append{"audit_append", [](const Call& c) -> Result<Json> {
  return config::null_or_failure(audit_append(c.args.json("event"), now_seconds()));
}};
const BodyRegistration read{"audit_read", [](const Call& c) -> Result<Json> { return audit_read(c.args.u64("limit")); }};
const BodyRegistration clear{"audit_clear", [](const Call&) -> Result<Json> {
  return config::null_or_failure(audit_clear());
}};

}  // namespace
}  // namespace pelko_lib::vault
