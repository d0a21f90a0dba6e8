#pragma once
// Facts about the user this process runs as, read anew on every call.
#include <optional>
#include <string>

namespace pelko_lib::platform {

// The login shell named by the password database, when it names one.
std::optional<std::string> account_shell();

// $HOME when set and not empty, else the password database's home folder.
std::optional<std::string> account_home();

}  // namespace pelko_lib::platform
