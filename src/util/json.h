#pragma once
// JSON values as the bridge holds them: nlohmann's default object type is an
// ordered std::map, so members always come out sorted by key (byte order).
#include <nlohmann/json.hpp>

namespace pelko_lib {
using Json = nlohmann::json;

// Compact text of a value; invalid UTF-8 in strings is replaced rather than
// thrown on, since a payload must always reach the page.
inline std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace pelko_lib
