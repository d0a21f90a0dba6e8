#pragma once
// The capture endpoint's HTTP/1.x request reader as a pure function over the
// bytes received so far: each call reads the whole buffer from its start and
// says whether the request is still incomplete, refused, or complete. The
// header-line rule is shared with the replay, which applies it again to
// every header it passes on. No state, no I/O; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace pelko_lib::webhook_http {

// Texts hold one character per received byte (ISO-8859-1), stored as UTF-8,
// so a byte from 0x80 up takes two bytes of the text.
struct CapturedRequest {
  std::string method;  // a token, in the case it was sent
  std::string path;    // the origin-form target as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // fields, then trailer fields
  std::string body;    // raw bytes: as sent, or the joined chunk data
};

inline constexpr std::size_t kMaxHeadBytes = 32768;  // counted with the blank line that ends it
inline constexpr std::size_t kMaxHeaderFields = 100;  // trailer fields included
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxChunkSizeLineBytes = 1024;
inline constexpr std::size_t kMaxTrailerBytes = 32768;
inline constexpr std::string_view kInvalidHeaderText = "Invalid header";

struct Incomplete {};
struct Refused {};
using CaptureParse = std::variant<Incomplete, Refused, CapturedRequest>;

CaptureParse parse_capture(std::string_view received);

// One header line ("name:value", already read as text): the name must be a
// token directly followed by the ':'; the value may hold tabs, visible ASCII
// and anything from U+0080 up, and loses its leading and trailing spaces and
// tabs. Fails with "Invalid header".
Result<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// The RFC 9110 token rule: non-empty, letters, digits and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

// Bytes read as ISO-8859-1, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace pelko_lib::webhook_http
