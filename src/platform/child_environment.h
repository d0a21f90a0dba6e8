#pragma once
// The environment a program started for the user gets: this process's own,
// less what the process set only for itself as it started (settings for its
// web engine), with the caller's overrides on top. Thread-safe.
#include <string>
#include <utility>
#include <vector>

namespace pelko_lib::platform {

// `name` was set by this process for its own use: children never see it.
// A value the user set before the start is theirs and must not be named.
void withhold_from_children(std::string name);

// "NAME=value" entries: the environment as above, with `overrides` set by
// exact name (a name given twice: the last value).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace pelko_lib::platform
