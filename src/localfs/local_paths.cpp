/*
 * Checks, joins and splits path texts purely as text, so nothing here tells whether a path exists.
 * Finding a parent and joining a name both run the same check first, so a NUL or a missing leading
 * "/" is refused before any splitting. The system check is looser: it refuses only a NUL and lets
 * a relative path through.
 */
#include "localfs/local_paths.h"

namespace pelko_lib::localfs {
Result<void> check_system_path(std::string_view path) {
  if (has_nul(path)) return fail(std::string(kNulInPathText));
  return {};
}

Result<void> check_local_path(std::string_view path) {
  if (has_nul(path)) return fail("Local paths cannot contain NUL characters.");
  if (!path.starts_with('/')) return fail("Local path must be absolute.");
  return {};
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

Result<std::optional<std::string>> local_path_parent(std::string_view path) {
  if (auto ok = check_local_path(path); !ok) return std::unexpected(ok.error());
  // Walk the components after the root, remembering where the one before
  // the last ended. "." components and repeated separators do not count;
  // ".." does, and is left unresolved.
  std::size_t previous_end = 0, last_end = 0;
  // Tells "/" from "/a": previous_end is 0 for both, but only the second has a parent, the root.
  bool any = false;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) != ".") {
      // For "/a//b/.", "a" ends at 2 and "b" at 5, while "." changes nothing, so previous_end is 2
      // and the parent is "/a".
      previous_end = any ? last_end : 0;
      last_end = j;
      any = true;
    }
    i = j;
  }
  if (!any) return std::optional<std::string>{};
  if (previous_end == 0) return std::optional<std::string>{"/"};
  return std::optional<std::string>{std::string(path.substr(0, previous_end))};
}

Result<std::string> local_path_join(std::string_view directory, std::string_view name) {
  if (auto ok = check_local_path(directory); !ok) return std::unexpected(ok.error());
  if (has_nul(name)) return fail("File names cannot contain NUL characters.");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail("Enter a single file or folder name, without path separators, '.' or '..'.");
  return join_path(directory, name);
}

}  // namespace pelko_lib::localfs
