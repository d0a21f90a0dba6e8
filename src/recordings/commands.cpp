// The recording commands as the page calls them.
#include "lib/bridge.h"
#include "recordings/recordings_store.h"

namespace pelko_lib::recordings {
namespace {

using lib::BodyRegistration;
using lib::Call;

const BodyRegistration save{"recording_save", [](const Call& c) -> Result<Json> {
  if (auto r = recording_save(c.args.text("raw")); !r) return std::unexpected(r.error());
  return Json();
}};

// Files that fail validation are left out of the result, yet they still count towards the
// retention limits.
const BodyRegistration list{"recording_list", [](const Call&) -> Result<Json> { return recording_list(); }};

const BodyRegistration load{"recording_load", [](const Call& c) -> Result<Json> {
  auto text = recording_load(c.args.text("id"));
  if (!text) return std::unexpected(text.error());
  // The page gets the file's text as one JSON string, not as a parsed object.
  return Json(std::move(*text));
}};

const BodyRegistration remove{"recording_delete", [](const Call& c) -> Result<Json> {
  // An id whose file is already gone succeeds, because the store ignores ENOENT; a malformed id is
  // an error.
  if (auto r = recording_delete(c.args.text("id")); !r) return std::unexpected(r.error());
  return Json();
}};

}  // namespace
}  // namespace pelko_lib::recordings
