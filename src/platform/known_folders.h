#pragma once
// The user's well-known folders on this platform. Read from the environment
// on every call (nothing is cached), so tests can point them elsewhere.
#include <filesystem>
#include <optional>
#include <string>

namespace pelko_lib::platform {

// $HOME when set and not empty, else the password database's home folder.
std::optional<std::filesystem::path> home_folder();

// The login shell that the password database names for this user.
std::optional<std::string> login_shell();

// The roaming application-data folder: $XDG_CONFIG_HOME when it is an
// absolute path, else {home}/.config. Not created here.
std::optional<std::filesystem::path> config_home();

}  // namespace pelko_lib::platform
