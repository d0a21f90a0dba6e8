#pragma once
// UTF-8 checks shared by the readers of user files.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelko_lib {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at `bytes[at]`, or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// one U+FFFD (the Unicode recommended practice). Never fails.
std::string utf8_repair(std::string_view bytes);

}  // namespace pelko_lib
