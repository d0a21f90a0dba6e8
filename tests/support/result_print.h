// Lets a failed comparison of command results print the error's text
// instead of the bytes of the object.
#pragma once

#include <ostream>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace nlohmann {

// Found through the result's value type, so every test that includes this
// header shows `Result<Json>` as its JSON or as the error it carries.
inline void PrintTo(const pelko_lib::Result<pelko_lib::Json>& result, std::ostream* out) {
  if (result) *out << result->dump();
  else *out << "error: " << result.error();
}

}  // namespace nlohmann
