#include "ssh_config/scan.h"

#include <algorithm>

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

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    DecodedChar d = decode_utf8_at(bytes, i);
    if (d.valid)
      out.append(bytes, i, d.length);
    else
      append_utf8(out, U'\uFFFD');
    i += d.length;
  }
  return out;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d) return false;
  return true;
}

}  // namespace pelko_lib::ssh_config
