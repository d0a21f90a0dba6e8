#include "ssh_config/include_resolution.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "util/os_error.h"
#include "ssh_config/glob.h"

namespace fs = std::filesystem;

namespace pelko_lib::ssh_config {
namespace {

// A path's text as its names: "/" separates, empty and "." parts name
// nothing, and absoluteness is kept apart so it takes part in comparisons.
struct Names {
  bool absolute = false;
  std::vector<std::string> names;
};

Names names_of(std::string_view text) {
  Names out{text.starts_with('/'), {}};
  while (!text.empty()) {
    std::size_t end = text.find('/');
    std::string_view part = text.substr(0, end);
    if (!part.empty() && part != ".") out.names.emplace_back(part);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// The rest of `path` after `prefix`, when `prefix` leads it.
std::optional<std::vector<std::string>> rest_after(const Names& path, const Names& prefix) {
  if (path.absolute != prefix.absolute || path.names.size() < prefix.names.size()) return std::nullopt;
  if (!std::equal(prefix.names.begin(), prefix.names.end(), path.names.begin())) return std::nullopt;
  return std::vector<std::string>(path.names.begin() + prefix.names.size(), path.names.end());
}

std::string errno_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The canonical form of `path` when it exists and lies inside ~/.ssh; a link
// that leads outside is named in the scan's warnings.
std::optional<fs::path> canonical_inside(SshConfigScan& scan, const fs::path& path, const std::string& warning) {
  auto canonical = existing_canonical(path);
  if (!canonical) return std::nullopt;
  if (!lies_inside(*canonical, scan.ssh_dir)) {
    scan.add_config_warning(warning);
    return std::nullopt;
  }
  return canonical;
}

}  // namespace

Result<std::vector<std::string>> resolve_include(const fs::path& home, const fs::path& ssh_dir,
                                                 std::string_view argument) {
  const std::string arg(argument);
  Names path;
  if (argument.starts_with("~/")) {
    path = names_of(home.native() + "/" + std::string(argument.substr(2)));
  } else if (argument.starts_with('~') || argument.find_first_of("%$") != std::string_view::npos) {
    return fail("Unsupported Include path: " + arg);
  } else {
    path = names_of(argument);
  }
  std::vector<std::string> relative;
  if (path.absolute) {
    Names home_ssh = names_of(home.native());
    home_ssh.names.push_back(".ssh");
    auto rest = rest_after(path, home_ssh);
    if (!rest) rest = rest_after(path, names_of(ssh_dir.native()));
    if (!rest) return fail("Include outside ~/.ssh blocked: " + arg);
    relative = std::move(*rest);
  } else {
    relative = std::move(path.names);
  }
  if (std::ranges::find(relative, "..") != relative.end()) return fail("Include traversal blocked: " + arg);
  return relative;
}

Result<std::vector<fs::path>> expand_include_pattern(SshConfigScan& scan, std::string_view argument) {
  auto relative = resolve_include(scan.home, scan.ssh_dir, argument);
  if (!relative) return fail(relative.error());
  const std::string outside = "Include symlink outside ~/.ssh blocked: " + std::string(argument);

  std::vector<fs::path> candidates{scan.ssh_dir};
  for (const std::string& component : *relative) {
    auto pattern = GlobPattern::compile(component);
    if (!pattern) return fail("Invalid Include pattern: " + std::string(argument));
    const bool wildcard = is_wildcard_component(component);
    std::vector<fs::path> next;
    for (const fs::path& candidate : candidates) {
      auto folder = canonical_inside(scan, candidate, outside);
      if (!folder) continue;
      if (!wildcard) {
        next.push_back(*folder / component);
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(*folder, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(errno_text(ec));
        if (++scan.dir_entries_seen > kMaxIncludeDirEntries) return fail("Include directory entry limit reached.");
        fs::path name = it->path().filename();
        if (pattern->matches(name.native())) next.push_back(*folder / name);
      }
      if (ec) return fail(errno_text(ec));
    }
    candidates = std::move(next);
  }

  std::ranges::sort(candidates);
  std::vector<fs::path> found;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    auto file = canonical_inside(scan, candidate, outside);
    if (!file) continue;
    std::error_code ec;
    fs::file_status status = fs::status(*file, ec);
    if (ec || fs::is_directory(status)) continue;
    if (seen.insert(*file).second) found.push_back(std::move(*file));
  }
  return found;
}

}  // namespace pelko_lib::ssh_config
