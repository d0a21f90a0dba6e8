#include "platform/process_cwd.h"

#include <filesystem>
#include <system_error>

namespace pelko_lib::platform {

std::optional<std::string> process_working_folder(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  std::string path = target.string();
  // A removed folder reads as its old path with this mark: no folder to open.
  constexpr std::string_view kDeleted = " (deleted)";
  if (!path.starts_with('/') || path.ends_with(kDeleted)) return std::nullopt;
  return path;
}

}  // namespace pelko_lib::platform
