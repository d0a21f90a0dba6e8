#include "shell/transport.h"

#include <sodium.h>

#include "util/json_text.h"
#include "util/utf8.h"

namespace pelko_lib::shell {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";
constexpr std::size_t kNone = std::string_view::npos;

// The members of the message object, as raw spans of its text. Found by a
// loose scan that only follows the structure (strings, brackets, commas), so
// faults inside a value (bad escapes, lone surrogates, numbers out of range,
// any depth) never hide the members around it; the strict reader judges
// each value afterwards.
struct Members {
  std::optional<std::string_view> id, key, cmd, payload;
  bool whole = false;  // the text is one object and nothing else
};

std::size_t skip_ws(std::string_view s, std::size_t i) {
  i = s.find_first_not_of(kWhiteSpace, i);
  return i == kNone ? s.size() : i;
}

// `i` at an opening quote; the index after the closing one, or kNone.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i;;) {
    i = s.find_first_of("\"\\", i);
    if (i == kNone) return kNone;
    if (s[i] == '"') return i + 1;
    i += 2;  // an escape: whatever it is, the next character cannot end the string
  }
}

// `i` at the first character of a value; the index after it, or kNone.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '[' && s[i] != '{') {
    std::size_t end = s.find_first_of(",]} \t\n\r", i);
    if (end == kNone) end = s.size();
    return end == i ? kNone : end;
  }
  std::size_t depth = 0;  // counted, never recursed into
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return kNone;
}

// Scans the members in order. With `stop_at_payload`, stops where the
// payload begins (or wherever `s` ends): what was found before it stands.
Members scan_members(std::string_view s, bool stop_at_payload) {
  Members m;
  std::size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return m;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    m.whole = skip_ws(s, i + 1) == s.size();
    return m;
  }
  for (;;) {
    if (i >= s.size() || s[i] != '"') return m;
    std::size_t key_end = skip_string(s, i);
    if (key_end == kNone) return m;
    std::string_view name = s.substr(i + 1, key_end - i - 2);
    if (stop_at_payload && name == "payload") return m;
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return m;
    std::size_t start = skip_ws(s, i + 1);
    std::size_t end = skip_value(s, start);
    if (end == kNone) return m;
    std::string_view value = s.substr(start, end - start);
    if (name == "id") m.id = value;
    else if (name == "key") m.key = value;
    else if (name == "cmd") m.cmd = value;
    else if (name == "payload") m.payload = value;
    i = skip_ws(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skip_ws(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') m.whole = skip_ws(s, i + 1) == s.size();
    return m;
  }
}

std::optional<Json> scalar(std::optional<std::string_view> span) {
  if (!span) return std::nullopt;
  auto v = read_json_text(*span, 0);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> text_member(std::optional<std::string_view> span) {
  auto v = scalar(span);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view command_key) {
  Members m = scan_members(text, false);
  auto id = scalar(m.id);
  if (!id || !id->is_number_unsigned()) return std::nullopt;
  PageMessage out;
  out.id = id->get<std::uint64_t>();
  if (!m.whole) {
    // Broken structure around an id we could still find: the strict
    // reader says what is wrong, at the first fault of the whole text.
    auto strict = read_json_text(text, kMaxJsonDepth + 2);
    out.refusal = "invalid message: " + (strict ? std::string("not one object") : strict.error().text());
    return out;
  }
  auto cmd = text_member(m.cmd);
  if (cmd) out.cmd = std::move(*cmd);
  auto sent = text_member(m.key);
  if (!sent || sent->size() != command_key.size() ||
      sodium_memcmp(sent->data(), command_key.data(), command_key.size()) != 0) {
    out.refusal = kWrongKeyText;
    return out;
  }
  if (!cmd) {
    out.refusal = kNoCommandNameText;
    return out;
  }
  if (!m.payload) {
    out.payload = Json::object();
    return out;
  }
  // The payload object holds the arguments, each allowed the full depth.
  auto payload = read_json_text(*m.payload, kMaxJsonDepth + 1);
  if (!payload) {
    out.refusal = "invalid args for command `" + echo_prefix(out.cmd) + "`: " + payload.error().text();
    return out;
  }
  out.payload = std::move(*payload);
  return out;
}

std::optional<std::string> peek_command_name(std::string_view text_start) {
  return text_member(scan_members(text_start, true).cmd);
}

bool is_own_origin(std::string_view uri) { return uri.starts_with("pelko://localhost/"); }

std::string not_allowed_text(std::string_view cmd) { return "Command " + echo_prefix(cmd) + " not allowed by ACL"; }

}  // namespace pelko_lib::shell
