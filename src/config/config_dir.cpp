#include "config/config_dir.h"

#include "platform/known_folders.h"
#include "util/os_error.h"

namespace pelko_lib::config {

Result<std::filesystem::path> config_dir() {
  auto base = platform::config_home();
  if (!base) return fail(kNoConfigDirText);
  std::filesystem::path dir = *base / "pelko";
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // Command history and host lists can hold secrets: the folder is the
  // user's alone from the moment it exists.
  if (std::filesystem::create_directory(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail(os_error_text(ec.value()));
  } else if (ec) {
    return fail(os_error_text(ec.value()));
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return fail(os_error_text(EEXIST));
  }
  return dir;
}

}  // namespace pelko_lib::config
