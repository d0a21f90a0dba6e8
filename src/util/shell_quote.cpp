/*
 * Wraps arguments in single quotes and joins them into one remote shell command.
 */
#include "util/shell_quote.h"

namespace pelko_lib {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // No escape works inside single quotes, so the quoting closes, adds \' and reopens: a'b
    // becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string build_remote_command(std::string_view cwd, const std::vector<std::string>& argv) {
  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += shell_quote(argv[i]);
  }
  if (cwd.empty()) return joined;
  return "cd -- " + shell_quote(cwd) + " && " + joined;
}

}  // namespace pelko_lib
