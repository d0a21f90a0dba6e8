/*
 * Builds a child's environment by copying this process's entries, less the withheld and the
 * overridden names, and then appending the overrides. The withheld names are shared state behind a
 * mutex; they are only ever added to, so a name once withheld stays so.
 */
#include "platform/child_environment.h"

#include <algorithm>
#include <mutex>
#include <string_view>

extern char** environ;

namespace pelko_lib::platform {
namespace {

std::mutex withheld_lock;
std::vector<std::string>& withheld() {
  static std::vector<std::string> names;
  return names;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void withhold_from_children(std::string name) {
  std::lock_guard lock(withheld_lock);
  auto& names = withheld();
  if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> hidden;
  {
    // The list is copied so that the lock is not held while the environment is walked.
    std::lock_guard lock(withheld_lock);
    hidden = withheld();
  }
  auto dropped = [&](std::string_view name) {
    return std::ranges::find(hidden, name) != hidden.end() ||
           std::ranges::any_of(overrides, [&](const auto& o) { return o.first == name; });
  };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (!dropped(name_of(*e))) out.emplace_back(*e);
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& [name, value] = overrides[i];
    // An entry is skipped when its name comes again later: A=1, B=2, A=3 yields B=2, A=3.
    bool later = std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                             [&](const auto& o) { return o.first == name; });
    if (!later) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace pelko_lib::platform
