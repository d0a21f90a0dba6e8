#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pelko_lib::platform {
namespace {

// One text field of this user's password database entry, when not empty.
std::optional<std::string> password_entry(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !(found->*field) ||
      !*(found->*field))
    return std::nullopt;
  return std::string(found->*field);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return password_entry(&passwd::pw_dir);
}

std::optional<std::string> login_shell() { return password_entry(&passwd::pw_shell); }

std::optional<std::filesystem::path> config_home() {
  // Relative values are to be ignored (XDG base directory rules).
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace pelko_lib::platform
