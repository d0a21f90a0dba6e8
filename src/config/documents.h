#pragma once
// The plain JSON documents of the configuration folder (hosts, settings,
// snippets, command history): loaded and saved whole, any JSON value, in
// the stored form. Only a missing file yields a document's default; a file
// that cannot be read (denied, a folder, not UTF-8) is a failure, so no
// later save overwrites what could not be read. Writes replace the document
// through a temporary file of its own, "{name}.{n}.tmp" beside it with a
// random n (0600, flushed, renamed), so two writers of one document (two
// instances of the program) never rename each other's half-written file:
// the document is always the whole text of one of them.
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::config {

inline constexpr std::size_t kHistoryLimit = 1000;
inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

Result<Json> read_json_document(std::string_view name, const Json& fallback);
Result<void> write_json_document(std::string_view name, const Json& value);

// Puts `command` (trimmed of Unicode white space) first in history.json,
// once, keeping at most kHistoryLimit entries; a blank command does nothing.
Result<void> history_append(std::string_view command);

// A command's answer for an operation without a value: null, or its failure.
inline Result<Json> null_or_failure(Result<void> r) {
  if (!r) return fail(r.error());
  return Json();
}

// `text` without the characters of Unicode's White_Space property at its ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace pelko_lib::config
