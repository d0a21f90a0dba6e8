/*
 * Reads JSON text into Json values with a recursive-descent parser that reports where a text
 * fails, and writes values as indented text for storing. The parser throws a byte offset from
 * whatever depth it has reached; the entry point catches it and only then scans the text for line
 * and column, so good input pays nothing for positions. Depth is bounded both ways: the reader
 * counts levels as it descends, and the writer measures a value before dumping it.
 */
#include "util/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace pelko_lib {
namespace {

// Thrown inside the Reader and caught in read_json_text. `message` is a bare pointer that has to
// outlive the unwinding, so it is given string literals.
struct Failure {
  const char* message;
  std::size_t index;  // byte offset the position is reported for
};

class Reader {
 public:
  // `max_depth` levels are read; one more is refused.
  Reader(std::string_view s, std::size_t max_depth) : s_(s), depth_(max_depth + 1) {}

  Json document() {
    Json v = value();
    // Only white space may follow the value. A NUL byte is refused as well, because peek gives it
    // as 0 and keeps -1 for the end.
    if (skip_ws() >= 0) throw peek_error("trailing characters");
    return v;
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws() {
    for (;;) {
      int c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
  }
  // An error at the reading position, or at the byte just peeked.
  Failure error(const char* m) const { return {m, i_}; }
  // Counts the peeked byte as read, so columns start at 1: in "[x" the x has index 1 and is
  // reported at column 2. At the end of the text there is no byte to count, and the index stays at
  // the size.
  Failure peek_error(const char* m) const { return {m, std::min(s_.size(), i_ + 1)}; }
  static bool digit(int c) { return c >= '0' && c <= '9'; }

  Json value() {
    int c = skip_ws();
    switch (c) {
      case -1: throw peek_error("EOF while parsing a value");
      case 'n': ++i_; ident("ull"); return Json(nullptr);
      case 't': ++i_; ident("rue"); return Json(true);
      case 'f': ++i_; ident("alse"); return Json(false);
      case '-': ++i_; return number(false);
      case '"': ++i_; return Json(string());
      case '[':
      case '{': {
        // With `max_depth` 2 the count starts at 3; two nested containers bring it to 1 and a
        // third to 0, which fails before recursing further. The level is given back only on
        // success, since a failure ends the whole read.
        if (--depth_ == 0) throw peek_error("recursion limit exceeded");
        ++i_;
        Json v = c == '[' ? array() : object();
        ++depth_;
        return v;
      }
      default:
        if (digit(c)) return number(true);
        throw peek_error("expected value");
    }
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) throw error("EOF while parsing a value");
      if (s_[i_++] != expected) throw error("expected ident");
    }
  }

  Json array() {
    Json out = Json::array();
    for (bool first = true;; first = false) {
      int c = skip_ws();
      if (c < 0) throw peek_error("EOF while parsing a list");
      if (c == ']') {
        ++i_;
        return out;
      }
      if (!first) {
        if (c != ',') throw peek_error("expected `,` or `]`");
        ++i_;
        int d = skip_ws();
        if (d == ']') throw peek_error("trailing comma");
        if (d < 0) throw peek_error("EOF while parsing a value");
      }
      out.push_back(value());
    }
  }

  Json object() {
    Json out = Json::object();
    for (bool first = true;; first = false) {
      int c = skip_ws();
      if (c == '}') {
        ++i_;
        return out;
      }
      if (c < 0) throw peek_error("EOF while parsing an object");
      if (!first) {
        if (c != ',') throw peek_error("expected `,` or `}`");
        ++i_;
        c = skip_ws();
      }
      // Reached with "}" only after a comma, since one in any other place has already returned
      // above.
      if (c == '}') throw peek_error("trailing comma");
      if (c < 0) throw peek_error("EOF while parsing a value");
      if (c != '"') throw peek_error("key must be a string");
      ++i_;
      std::string key = string();
      int d = skip_ws();
      if (d < 0) throw peek_error("EOF while parsing an object");
      if (d != ':') throw peek_error("expected `:`");
      ++i_;
      out[key] = value();  // a later duplicate replaces the earlier one
    }
  }

  // The opening quote has been consumed. Plain runs are copied whole between escapes, and UTF-8 is
  // checked once at the closing quote, so a bad byte is reported there and not where it stands.
  std::string string() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) throw error("EOF while parsing a string");
      char c = s_[i_];
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (c == '"') {
        if (!valid_utf8(out)) throw error("invalid unicode code point");
        return out;
      }
      if (c != '\\') throw error("control character (\\u0000-\\u001F) found while parsing a string");
      escape(out);
      start = i_;
    }
  }

  void escape(std::string& out) {
    if (i_ >= s_.size()) throw error("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': unicode_escape(out); return;
      default: throw error("invalid escape");
    }
  }

  std::uint32_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      throw error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      v = v << 4 | std::uint32_t(d < 0 ? 0 : d);
    }
    i_ += 4;
    // All four characters are consumed before a bad one is reported, so the position is the end of
    // the group.
    if (!ok) throw error("invalid escape");
    return v;
  }

  void expect_in_pair(char c) {
    if (i_ >= s_.size()) throw error("EOF while parsing a string");
    if (s_[i_++] != c) throw error("unexpected end of hex escape");
  }

  void unicode_escape(std::string& out) {
    std::uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      expect_in_pair('\\');
      expect_in_pair('u');
      std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // The sign, if any, has been consumed.
  Json number(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) throw error("EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool fits = true;       // the integer part fits in 64 bits
    bool nonzero = false;   // some digit of the mantissa is not 0
    if (first == '0') {
      if (digit(peek())) throw peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = std::uint64_t(first - '0');
      nonzero = true;
      while (digit(peek())) {
        std::uint64_t d = std::uint64_t(s_[i_] - '0');
        // Tests before multiplying, so the sum never wraps: 18446744073709551615 still fits, one
        // more does not. After that the digits are only skipped, and the number is read as a
        // double from its text.
        if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        if (fits) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      throw error("invalid number");
    }
    bool is_float = !fits;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!digit(peek())) {
        if (peek() < 0) throw peek_error("EOF while parsing a value");
        throw peek_error("invalid number");
      }
      while (digit(peek())) nonzero |= s_[i_++] != '0';
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (peek() == '+' || peek() == '-') positive_exp = s_[i_++] == '+';
      if (i_ >= s_.size()) throw error("EOF while parsing a value");
      if (!digit(s_[i_++])) throw error("invalid number");
      std::int64_t exp = s_[i_ - 1] - '0';
      while (digit(peek())) {
        exp = exp * 10 + (s_[i_++] - '0');
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // Stops before the exponent can overflow. A huge positive one is an error unless the
          // mantissa is zero; "0e9999999999" and "1e-9999999999" both read as zero, with the sign
          // kept.
          if (nonzero && positive_exp) throw error("number out of range");
          while (digit(peek())) ++i_;
          return Json(positive ? 0.0 : -0.0);
        }
      }
    }
    if (!is_float) {
      if (positive) return Json(significand);
      // An integer has no negative zero, so "-0" becomes a double to keep its sign.
      if (significand == 0) return Json(-0.0);
      // The subtraction wraps in unsigned arithmetic, which reaches -9223372036854775808 without
      // negating a value that int64 cannot hold. Anything lower becomes a double and may lose
      // digits.
      if (significand <= std::uint64_t(1) << 63) return Json(std::int64_t(0 - significand));
      return Json(-double(significand));
    }
    // strtod needs a terminating NUL, which a view into the text does not have.
    std::string text(s_.substr(start, i_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) throw error("number out of range");
    return Json(v);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_;
};

// A line feed that is itself the last byte counted puts the error on the next line at column 0.
JsonTextError locate(std::string_view s, const Failure& f) {
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < f.index; ++k) {
    if (s[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {f.message, line, f.index - line_start};
}

}  // namespace

std::string JsonTextError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only Failure becomes an error value; other exceptions, such as one for lack of memory, pass
// through to the caller.
std::expected<Json, JsonTextError> read_json_text(std::string_view bytes, std::size_t max_depth) {
  try {
    return Reader(bytes, max_depth).document();
  } catch (const Failure& f) {
    return std::unexpected(locate(bytes, f));
  }
}

Result<Json> parse_json_text(std::string_view bytes, std::size_t max_depth) {
  auto v = read_json_text(bytes, max_depth);
  if (!v) return fail(v.error().text());
  return std::move(*v);
}

// A scalar has no level and the outermost container is level 1, so "[[1]]" is deeper than 1 but
// not than 2. The explicit stack keeps a very deep value from exhausting the call stack.
bool deeper_than(const Json& value, std::size_t max_depth) {
  // Containers still to visit, with the level they sit at.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    // Copied out before the pop, because the pushes below may overwrite or move the entry.
    auto [node, level] = pending.back();
    pending.pop_back();
    if (level > max_depth) return true;
    for (const Json& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, level + 1);
  }
  return false;
}

Result<std::string> stored_json_text(const Json& value) {
  // Checked first because dump recurses once per level. The reader counts levels the same way, so
  // what is stored here can be read back with kMaxJsonDepth as its limit.
  if (deeper_than(value, kMaxJsonDepth)) return fail(kTooDeepToStoreText);
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelko_lib
