#pragma once
// JSON values as the bridge holds them: nlohmann's default object type is an
// ordered std::map, so members always come out sorted by key (byte order).
#include <nlohmann/json.hpp>

namespace pelko_lib {
using Json = nlohmann::json;

// Compact text of a value, byte for byte as the library's compact dump;
// invalid UTF-8 in strings is replaced rather than thrown on, since a
// payload must always reach the page. Strings are copied a run of plain
// bytes at a time into room reserved for them (a file read as text is one
// string of megabytes).
std::string to_text(const Json& value);
// The same text appended to `out`: an answer is written straight into its
// message.
void append_text(std::string& out, const Json& value);
}  // namespace pelko_lib
