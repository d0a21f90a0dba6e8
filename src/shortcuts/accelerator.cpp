/*
 * Turns an accelerator text into modifier flags and one X key name, and writes them out in GTK's
 * form. parse_accelerator cuts the text at each plus sign, trims the part and offers it first to
 * modifier, which sets a flag, and then to key_name, which gives the X name or an empty string for
 * an unknown key. Parts are lower-cased before they are compared, so the names in the table and
 * the conditions must be lower case.
 */
#include "shortcuts/accelerator.h"

#include <array>
#include <utility>

#include "util/utf8.h"

namespace pelko_lib::shortcuts {
namespace {

// Only ASCII letters change, whatever the locale; the bytes of other characters pass through as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Key names as the page writes them (lower-cased) to X key names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kNamedKeys{{
    {"space", "space"},       {"enter", "Return"},       {"return", "Return"},     {"tab", "Tab"},
    {"escape", "Escape"},     {"esc", "Escape"},         {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},        {"insert", "Insert"},      {"home", "Home"},         {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},           {"arrowup", "Up"},
    {"down", "Down"},         {"arrowdown", "Down"},     {"left", "Left"},       {"arrowleft", "Left"},
    {"right", "Right"},       {"arrowright", "Right"},   {"minus", "minus"},     {"-", "minus"},
    {"equal", "equal"},       {"=", "equal"},            {"comma", "comma"},     {",", "comma"},
    {"period", "period"},     {".", "period"},           {"slash", "slash"},     {"/", "slash"},
    {"backslash", "backslash"}, {"\\", "backslash"},     {"semicolon", "semicolon"}, {";", "semicolon"},
    {"quote", "apostrophe"},  {"'", "apostrophe"},       {"backquote", "grave"}, {"`", "grave"},
    {"bracketleft", "bracketleft"}, {"[", "bracketleft"}, {"bracketright", "bracketright"}, {"]", "bracketright"},
    {"printscreen", "Print"}, {"capslock", "Caps_Lock"},
}};

// Each match assigns the flag and returns true in one step, so a repeated modifier such as
// "Ctrl+Control" just sets the same flag again.
bool modifier(const std::string& name, Accelerator& a) {
  if (name == "shift") return a.shift = true;
  if (name == "ctrl" || name == "control" || name == "ctl" || name == "commandorcontrol" || name == "cmdorctrl" ||
      name == "cmdorcontrol" || name == "commandorctrl")
    return a.ctrl = true;
  if (name == "alt" || name == "option") return a.alt = true;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command") return a.super = true;
  return false;
}

// Letters and digits are taken bare or with their prefix: "KeyK" and "K" both give "k", "Digit5"
// gives "5".
std::string key_name(std::string_view part) {
  std::string l = lower(part);
  if (l.size() == 4 && l.starts_with("key") && l[3] >= 'a' && l[3] <= 'z') return l.substr(3);
  if (l.size() == 6 && l.starts_with("digit") && l[5] >= '0' && l[5] <= '9') return l.substr(5);
  if (l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= '0' && l[0] <= '9'))) return l;
  // A lone "f" has already returned as a letter. At most two digits follow here, so n cannot
  // overflow: "f12" gives 12 and "F12", while "f25" is refused.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (char c : l.substr(1)) {
      if (c < '0' || c > '9') return "";
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return "";
  }
  for (auto& [name, x] : kNamedKeys)
    if (name == l) return std::string(x);
  return "";
}

}  // namespace

// The order is fixed, not the one typed: "Alt+Shift+K" and "Shift+Alt+K" both give
// "<Shift><Alt>k".
std::string Accelerator::gtk() const {
  std::string out;
  if (shift) out += "<Shift>";
  if (ctrl) out += "<Control>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  bool done = false;
  // The last part has no plus behind it and ends the loop after being handled. An empty text or a
  // trailing plus, as in "Ctrl+", leaves an empty part and fails.
  while (!done) {
    std::size_t plus = rest.find('+');
    // "+" joins parts, so the plus key itself is written "Plus".
    std::string_view part = trim(rest.substr(0, plus));
    if (plus == std::string_view::npos) done = true;
    else rest.remove_prefix(plus + 1);
    if (part.empty()) return fail("empty part in accelerator");
    std::string name = lower(part);
    // Tested before modifier, so nothing may follow the main key: "K+Shift" fails just as "K+L"
    // does.
    if (!a.key.empty()) return fail("a key other than a modifier must come last: `" + echo_prefix(part) + "`");
    if (modifier(name, a)) continue;
    std::string key = name == "plus" ? "plus" : key_name(part);
    if (key.empty()) return fail("unknown key `" + echo_prefix(part) + "`");
    a.key = key;
  }
  // Reached with modifiers alone, as in "Ctrl+Shift".
  if (a.key.empty()) return fail("no main key");
  return a;
}

}  // namespace pelko_lib::shortcuts
