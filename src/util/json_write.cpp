/*
 * Produces compact JSON text, with no spaces or line breaks, by appending to a string the caller
 * owns. append_text recurses through arrays and objects, hands strings and member keys to
 * append_string, and leaves the remaining types to the library's dump. Nothing here clears the
 * output, so successive calls can build one longer text; to_text is the variant that starts from
 * an empty string.
 */
#include <array>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/utf8.h"

namespace pelko_lib {
namespace {

// Which bytes a JSON string cannot hold as they are: the control
// characters, the quote and the backslash. Everything else, UTF-8 included,
// is copied in runs.
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

void append_string(std::string& out, std::string_view s) {
  if (!valid_utf8(s)) {
    // Rare: the library's own replacement of what is not UTF-8.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // `run` is the first byte not yet copied. For a, newline, b the newline at i = 1 flushes "a" and
  // moves run to 2; the append after the loop then writes "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

void append_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_string(out, it.key());
        out += ':';
        append_text(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_text(out, *it);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string to_text(const Json& value) {
  std::string out;
  append_text(out, value);
  return out;
}

}  // namespace pelko_lib
