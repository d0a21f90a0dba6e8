#pragma once
// JSON as text: documents, bundles and the page's messages. The reader is
// strict and reports faults in the wording the page's callers know ("EOF
// while parsing a value at line 1 column 0"): white space only around the
// one value, at most kMaxJsonDepth nested arrays and objects, UTF-8 checked
// inside strings, integers that fit held as 64-bit integers (others as
// doubles), the last of duplicate keys kept. The writer produces the stored
// form: two-space indentation, members in ascending byte order of their
// keys, non-ASCII as is, no final line break; it refuses a value the reader
// would refuse, so nothing is ever written that cannot be read back.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib {

// The deepest nesting of arrays and objects in any JSON the program reads
// or writes. One level more is refused ("recursion limit exceeded"), which
// also bounds every recursive walk of a value (copy, comparison, writing).
inline constexpr std::size_t kMaxJsonDepth = 127;

inline constexpr const char* kTooDeepToStoreText =
    "value nested more than 127 levels deep: it could not be read back";

struct JsonTextError {
  std::string message;  // e.g. "expected `,` or `]`"
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

// `max_depth` above kMaxJsonDepth only for a value that wraps others by a
// known number of levels (a message around its arguments).
std::expected<Json, JsonTextError> read_json_text(std::string_view bytes, std::size_t max_depth = kMaxJsonDepth);
// The same, with the failure as its one line of text.
Result<Json> parse_json_text(std::string_view bytes, std::size_t max_depth = kMaxJsonDepth);

// Whether `value` nests more than `max_depth` arrays and objects. Walks the
// value without recursion, so it is safe for a value of any depth.
bool deeper_than(const Json& value, std::size_t max_depth);

// The stored form, or kTooDeepToStoreText for a value the reader would refuse.
Result<std::string> stored_json_text(const Json& value);

}  // namespace pelko_lib
