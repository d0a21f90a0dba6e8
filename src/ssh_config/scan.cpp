#include "ssh_config/scan.h"

#include <algorithm>

#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::ssh_config {

Json SshConfigImport::to_json() const {
  Json includes_json = Json::object();
  for (const auto& [argument, paths] : includes) includes_json[argument] = paths;
  return Json{{"root", root},   {"files", files},       {"includes", includes_json},
              {"localUser", local_user}, {"home", home}, {"warnings", warnings}};
}

void SshConfigScan::add_config_warning(const std::string& text) {
  if (std::ranges::find(result.warnings, text) == result.warnings.end()) result.warnings.push_back(text);
}

std::string path_text(const std::filesystem::path& path) { return utf8_repair(path.native()); }

std::optional<std::filesystem::path> existing_canonical(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return true;
}

}  // namespace pelko_lib::ssh_config
