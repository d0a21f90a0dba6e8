#pragma once
// The wildcard patterns of Include arguments, one path component at a time:
// "*" any run, "?" one character, "[set]" / "[!set]" with ranges, "**" only
// as a whole component (then like "*"). Names beginning with "." are matched
// only by a pattern that begins with a literal ".". Matching is by Unicode
// scalar value, case-sensitive, against the whole name; a name that is not
// UTF-8 never matches. Pure functions over text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib::ssh_config {

class GlobPattern {
 public:
  // Nothing when the component is not a valid pattern: an unclosed "[",
  // three or more "*" in a row, or "**" joined to other characters.
  static std::optional<GlobPattern> compile(std::string_view component);

  bool matches(std::string_view name) const;

 private:
  struct Range {
    char32_t first, last;
  };
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Set } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> set;
    bool accepts(char32_t c) const;
  };
  std::vector<Token> tokens_;
};

// Whether a component holds a wildcard ("*", "?" or "[").
bool is_wildcard_component(std::string_view component);

}  // namespace pelko_lib::ssh_config
