#pragma once
// Failures are values: one line of text, as the page receives it.
#include <expected>
#include <string>

namespace pelko_lib {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace pelko_lib
