#pragma once
// UTF-8 shared by the readers of user files: checks, decoding one scalar
// value at a time, the decoder's message for bytes that are not UTF-8, and
// the Unicode White_Space property. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib {

struct DecodedChar {
  char32_t value;      // U+FFFD when the bytes were ill-formed
  std::size_t length;  // bytes consumed: a whole sequence, or its maximal ill-formed prefix
  bool valid;
};

// Decodes the scalar value that starts at `bytes[at]` (at < bytes.size()).
// Overlong forms, surrogates and values above U+10FFFF are ill-formed.
DecodedChar decode_utf8_at(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at `bytes[at]`, or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// one U+FFFD (the Unicode recommended practice). Never fails.
std::string utf8_repair(std::string_view bytes);
// The same, keeping the bytes' own buffer when they are valid already (a
// file read as text: megabytes not copied again).
std::string utf8_repair(std::string&& bytes);

// Nothing for valid UTF-8; otherwise the decoder's message, e.g.
// "invalid utf-8 sequence of 1 bytes from index 4" or
// "incomplete utf-8 byte sequence from index 4". `index_base` is added to
// the reported index, for bytes that are part of a longer text.
std::optional<std::string> utf8_error(std::string_view bytes, std::size_t index_base = 0);

void append_utf8(std::string& out, char32_t value);

// How much of a value a failure text repeats: enough to recognise it, never
// a whole pasted document (the text travels to the page and is shown).
inline constexpr std::size_t kEchoPrefixBytes = 100;

// `text` when it is at most `max_bytes` long, otherwise its first bytes up
// to `max_bytes`, cut at a character boundary, followed by "…".
std::string echo_prefix(std::string_view text, std::size_t max_bytes = kEchoPrefixBytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without the white space that begins it.
std::string_view trim_start_white_space(std::string_view text);

}  // namespace pelko_lib
