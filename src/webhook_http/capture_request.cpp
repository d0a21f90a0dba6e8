/*
 * Turns the received bytes into a request: parse_capture finds the end of the head, checks the
 * request line and passes each header line through add_field to parse_header_line. It then picks
 * the body's framing from the collected fields: chunked, counted or no body. Trailer lines take
 * the same path into the same list, but only after the framing is settled, so they cannot change
 * it. Values stay raw bytes until the request is complete and become UTF-8 in the last step.
 */
#include "webhook_http/capture_request.h"

#include <algorithm>
#include <array>
#include <limits>

#include "util/utf8.h"

namespace pelko_lib::webhook_http {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kMarks.find(char(c)) != std::string_view::npos;
}

// Returns at least one piece, even for empty text, so callers may use front() unchecked.
// Neighbouring separators give empty pieces: a request line with two spaces after the method
// splits into four and is refused. The pieces are views into the text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e && c != '#';
  });
}

// Decimal digits only, no sign, at most `limit`.
std::optional<std::uint64_t> bounded_decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    // Checking after each digit keeps the value small enough for the next multiplication. With the
    // limit 1048576, "1048577" stands at 104857 after six digits and is refused at the seventh.
    // Leading zeros are accepted.
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> hex_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (lower(c) >= 'a' && lower(c) <= 'f') digit = lower(c) - 'a' + 10;
    else return std::nullopt;
    // The top four bits must be clear before the shift, or they would be lost. Sixteen 'f' digits
    // still fit; a seventeenth is refused. "1A" gives 1, then 16 + 10 = 26.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | std::uint64_t(digit);
  }
  return value;
}

// These names govern framing, routing or the connection and come too late after the body. One of
// them refuses the whole request, not just the field.
bool is_forbidden_trailer(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"content-length", "transfer-encoding", "host",
                                                             "connection",     "trailer",           "expect"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view n) { return equals_ignoring_ascii_case(name, n); });
}

using Fields = std::vector<std::pair<std::string, std::string>>;
// Incomplete means more bytes may still finish the body; Refused means no further bytes can help.
enum class Step { Incomplete, Refused, Done };

// Appends one header or trailer line; false refuses the request.
bool add_field(std::string_view line, Fields& fields, bool trailer) {
  auto parsed = parse_header_line(line);
  if (!parsed) return false;
  if (trailer && is_forbidden_trailer(parsed->first)) return false;
  if (fields.size() >= kMaxHeaderFields) return false;
  fields.emplace_back(std::move(parsed->first), std::move(parsed->second));
  return true;
}

// The chunked body from the start of `region`: the data pieces are only
// located while the parse is incomplete and joined once it completes, so a
// reader that parses again on every receive copies the body once.
Step parse_chunked(std::string_view region, Fields& fields, std::string& body) {
  std::vector<std::string_view> pieces;
  std::size_t body_bytes = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t eol = region.find(kCrLf, at);
    if (eol == std::string_view::npos) return Step::Incomplete;
    const std::string_view line = region.substr(at, eol - at);
    if (line.size() > kMaxChunkSizeLineBytes || !valid_utf8(line)) return Step::Refused;
    // Everything from the first ';' on is a chunk extension and is ignored: "4;a=b" gives 4.
    // Nothing is trimmed, so "4 ;a=b" is refused for its space.
    auto size = hex_u64(line.substr(0, line.find(';')));
    if (!size) return Step::Refused;
    at = eol + kCrLf.size();
    if (*size == 0) break;
    // body_bytes never exceeds the limit, so the subtraction cannot wrap, whereas adding a size
    // near the 64-bit maximum could. Passing this check also keeps the sums with *size below from
    // overflowing.
    if (*size > kMaxBodyBytes - body_bytes) return Step::Refused;
    // The data counts only once its closing CRLF is there too. For "3\r\nabc\r\n", at is 3, five
    // more bytes are needed, and at then moves to 8.
    if (region.size() - at < *size + 2) return Step::Incomplete;
    if (region.substr(at + *size, 2) != kCrLf) return Step::Refused;
    pieces.push_back(region.substr(at, *size));
    body_bytes += *size;
    at += *size + 2;
  }
  const std::size_t trailer_start = at;
  for (;;) {
    const std::size_t eol = region.find(kCrLf, at);
    if (eol == std::string_view::npos) return Step::Incomplete;
    // The count includes every line's CRLF and the closing blank line.
    if (eol + kCrLf.size() - trailer_start > kMaxTrailerBytes) return Step::Refused;
    const std::string_view line = region.substr(at, eol - at);
    if (line.empty()) break;
    // Fields added here remain even if a later line is still incomplete. That is harmless because
    // parse_capture starts each call with a new request and drops this one.
    if (!add_field(line, fields, true)) return Step::Refused;
    at = eol + kCrLf.size();
  }
  body.reserve(body_bytes);
  for (auto piece : pieces) body.append(piece);
  return Step::Done;
}

}  // namespace

bool is_token(std::string_view text) {
  // all_of is true for an empty range, hence the separate test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(c); });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast to unsigned char comes first because a signed char from 0x80 up would widen to a huge
  // code point. Byte 0xE9 becomes C3 A9.
  for (char c : bytes) append_utf8(out, char32_t(static_cast<unsigned char>(c)));
  return out;
}

Result<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  // The first colon separates, so "Host: a:80" keeps "a:80" as its value. A folded continuation
  // line begins with a blank, so it has no valid name and fails.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(std::string(kInvalidHeaderText));
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  if (!is_token(name)) return fail(std::string(kInvalidHeaderText));
  // Byte by byte: in UTF-8 every byte from 0x80 up belongs to a character
  // from U+0080 up, which the rule admits.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b != 0x7f))) return fail(std::string(kInvalidHeaderText));
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return std::pair{std::string(name), std::string(value)};
}

CaptureParse parse_capture(std::string_view received) {
  if (received.size() < 4) return Incomplete{};
  // The head must end within its limit: search no further than that.
  const std::size_t end = received.substr(0, kMaxHeadBytes).find(kEndOfHead);
  if (end == std::string_view::npos) {
    // At exactly kMaxHeadBytes without a blank line the answer is still Incomplete; one byte more
    // refuses.
    if (received.size() > kMaxHeadBytes) return Refused{};
    return Incomplete{};
  }
  // Raw bytes are checked here and turned into ISO-8859-1 texts at the end:
  // the rules look only at ASCII, and every byte from 0x80 up passes them.
  const auto lines = split(received.substr(0, end), kCrLf);
  const auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3) return Refused{};
  if (!is_token(request_line[0]) || !valid_target(request_line[1])) return Refused{};
  if (request_line[2] != "HTTP/1.0" && request_line[2] != "HTTP/1.1") return Refused{};

  CapturedRequest request;
  request.method = std::string(request_line[0]);
  request.path = std::string(request_line[1]);
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!add_field(lines[i], request.headers, false)) return Refused{};

  // Both point into request.headers. parse_chunked may append trailers and move that storage, so
  // neither is used after it.
  const std::pair<std::string, std::string>* length = nullptr;
  const std::pair<std::string, std::string>* coding = nullptr;
  for (const auto& field : request.headers) {
    // A client sending "Expect: 100-continue" may hold back its body for an interim answer, and
    // CaptureParse has no outcome that asks for one.
    if (equals_ignoring_ascii_case(field.first, "expect")) return Refused{};
    if (equals_ignoring_ascii_case(field.first, "content-length")) {
      if (length) return Refused{};
      length = &field;
    } else if (equals_ignoring_ascii_case(field.first, "transfer-encoding")) {
      if (coding) return Refused{};
      coding = &field;
    }
  }
  // Two framings, like a repeated header above, would leave the end of the body ambiguous, even if
  // the values agreed.
  if (length && coding) return Refused{};

  const std::string_view region = received.substr(end + kEndOfHead.size());
  if (coding) {
    // The value must be "chunked" alone; a list such as "gzip, chunked" is refused.
    if (!equals_ignoring_ascii_case(coding->second, "chunked")) return Refused{};
    switch (parse_chunked(region, request.headers, request.body)) {
      case Step::Incomplete: return Incomplete{};
      case Step::Refused: return Refused{};
      case Step::Done: break;
    }
  } else if (length) {
    auto bytes = bounded_decimal(length->second, kMaxBodyBytes);
    if (!bytes) return Refused{};
    if (region.size() < *bytes) return Incomplete{};
    // Bytes beyond the declared length are left out. With neither framing header the body stays
    // empty and anything after the head is ignored.
    request.body = std::string(region.substr(0, *bytes));
  }
  // Method, target and names are ASCII by their rules; values may not be.
  for (auto& field : request.headers) field.second = latin1_to_utf8(field.second);
  return request;
}

}  // namespace pelko_lib::webhook_http
