#pragma once
// The plain JSON documents of the configuration folder (hosts, settings,
// snippets, command history): loaded and saved whole, any JSON value, in
// the stored form. Only a missing file yields a document's default; a file
// that cannot be read (denied, a folder, not UTF-8) is a failure, so no
// later save overwrites what could not be read. Writes replace the document
// through "{name}.tmp" beside it (0600, flushed, renamed). Callers run one
// at a time (the bridge's synchronous commands), as the fixed temporary
// name requires.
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
