/*
 * Builds the shell text for remote runs and the key that matches idle sessions to profiles.
 */
#include "exec/remote_command.h"

#include <algorithm>

namespace pelko_lib::exec {

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string remote_run_command(const std::optional<std::string>& staged_path, const std::string& cwd,
                               const std::vector<std::string>& argv) {
  std::string line = build_remote_command(cwd, argv);
  // Sourcing happens in the same shell, so the exports reach the command; if it fails, && keeps
  // the command from starting.
  if (staged_path) line = ". " + shell_quote(*staged_path) + " && " + line;
  return line;
}

std::string staged_env_content(const std::unordered_map<std::string, std::string>& env, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> sorted(env.begin(), env.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (auto& [name, value] : sorted) out += "export " + name + "=" + shell_quote(value) + "\n";
  // The "|| :" gives the file a final status of 0 even when the removal fails, so the && after
  // sourcing still goes on.
  out += "rm -f -- " + shell_quote(path) + " || :\n";
  return out;
}

std::string profile_key(const sessions::SshProfile& p) {
  std::string key;
  for (const std::string& field : {p.host, std::to_string(p.port), p.username, p.auth, p.key_path.value_or(""),
                                   p.certificate_path.value_or("")}) {
    key += field;
    // The NUL ends each field, so "ab", "c" and "a", "bc" give different keys.
    key += '\0';
  }
  key += '[';
  if (p.jump) key += profile_key(*p.jump);
  key += ']';
  return key;
}

}  // namespace pelko_lib::exec
