#pragma once
// Stored JSON documents as text. The reader is strict and reports faults in
// the wording the page's callers know ("EOF while parsing a value at line 1
// column 0"): white space only around the one value, at most 127 nested
// arrays and objects, UTF-8 checked inside strings, integers that fit held
// as 64-bit integers (others as doubles), the last of duplicate keys kept.
// The writer produces the stored form: two-space indentation, members in
// ascending byte order of their keys, non-ASCII as is, no final line break.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib {

struct JsonTextError {
  std::string message;  // e.g. "expected `,` or `]`"
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

std::expected<Json, JsonTextError> read_json_text(std::string_view bytes);
// The same, with the failure as its one line of text.
Result<Json> parse_json_text(std::string_view bytes);

std::string stored_json_text(const Json& value);

}  // namespace pelko_lib
