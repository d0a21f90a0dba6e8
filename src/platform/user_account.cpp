/*
 * Answers from the password database through one helper that takes the wanted field as a function.
 */
#include "platform/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pelko_lib::platform {
namespace {

template <class Field>
std::optional<std::string> from_passwd(Field field) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  const char* value = field(*found);
  if (!value || !*value) return std::nullopt;
  // Copied because value points into buffer, which is freed on return.
  return std::string(value);
}

}  // namespace

std::optional<std::string> account_shell() {
  return from_passwd([](const passwd& p) { return p.pw_shell; });
}

std::optional<std::string> account_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return from_passwd([](const passwd& p) { return p.pw_dir; });
}

}  // namespace pelko_lib::platform
