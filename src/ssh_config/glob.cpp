#include "ssh_config/glob.h"

#include "util/utf8.h"

namespace pelko_lib::ssh_config {
namespace {

// Scalar values of valid UTF-8; nothing otherwise.
std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8_at(text, i);
    if (!d.valid) return std::nullopt;
    out.push_back(d.value);
    i += d.length;
  }
  return out;
}

}  // namespace

bool GlobPattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case Kind::Literal: return c == literal;
    case Kind::AnyChar: return true;
    case Kind::AnyRun: return false;
    case Kind::Set: break;
  }
  bool in = false;
  for (const Range& r : set) in = in || (r.first <= c && c <= r.last);
  return in != negated;
}

std::optional<GlobPattern> GlobPattern::compile(std::string_view component) {
  GlobPattern p;
  if (component == "**") {
    p.tokens_.push_back({Token::Kind::AnyRun});
    return p;
  }
  // Bytes that are not UTF-8 count as U+FFFD: such a component can only be
  // a literal name, which the caller joins as written and never matches.
  std::u32string c;
  for (std::size_t i = 0; i < component.size();) {
    DecodedChar d = decode_utf8_at(component, i);
    c.push_back(d.value);
    i += d.length;
  }
  for (std::size_t i = 0; i < c.size();) {
    if (c[i] == '*') {
      std::size_t run = 1;
      while (i + run < c.size() && c[i + run] == '*') ++run;
      if (run > 1) return std::nullopt;
      p.tokens_.push_back({Token::Kind::AnyRun});
      i += run;
    } else if (c[i] == '?') {
      p.tokens_.push_back({Token::Kind::AnyChar});
      ++i;
    } else if (c[i] == '[') {
      Token t{Token::Kind::Set};
      std::size_t j = i + 1;
      if (j < c.size() && c[j] == '!') t.negated = true, ++j;
      // The first character of the set is always a member, "]" included.
      if (j >= c.size()) return std::nullopt;
      std::size_t close = c.find(U']', j + 1);
      if (close == std::u32string::npos) return std::nullopt;
      for (std::size_t k = j; k < close;) {
        if (k + 2 < close && c[k + 1] == '-') {
          t.set.push_back({c[k], c[k + 2]});
          k += 3;
        } else {
          t.set.push_back({c[k], c[k]});
          ++k;
        }
      }
      p.tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      p.tokens_.push_back({Token::Kind::Literal, c[i]});
      ++i;
    }
  }
  return p;
}

bool GlobPattern::matches(std::string_view name_text) const {
  std::optional<std::u32string> name = decode(name_text);
  if (!name) return false;
  if (!name->empty() && (*name)[0] == '.' &&
      (tokens_.empty() || tokens_[0].kind != Token::Kind::Literal || tokens_[0].literal != '.'))
    return false;
  // Greedy walk with one backtrack point: the last "*" seen and where its
  // run would end if it took one more character.
  std::size_t t = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name->size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star = t++;
      resume = n;
    } else if (t < tokens_.size() && tokens_[t].accepts((*name)[n])) {
      ++t, ++n;
    } else if (star != std::string::npos) {
      t = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

bool is_wildcard_component(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace pelko_lib::ssh_config
