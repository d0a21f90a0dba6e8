#pragma once
// Path rules of the local file commands, as this platform has them: "/"
// separates components, absolute means a leading "/", and a file name is one
// component that is neither "." nor "..". Pure text work; nothing touches disk.
#include <optional>
#include <string>
#include <string_view>

#include "util/os_error.h"
#include "util/result.h"

namespace pelko_lib::localfs {

// Refuses a path holding U+0000 before it reaches the system, where a C
// string would silently end at the NUL.
Result<void> check_system_path(std::string_view path);

// The check of `local_path_parent` and of the folder of `local_path_join`.
Result<void> check_local_path(std::string_view path);

// The folder text, "/", then the name; no "/" is added after an empty folder
// text or one that already ends with "/".
std::string join_path(std::string_view folder, std::string_view name);

// The parent of an absolute path, or nothing when the path is only its root.
Result<std::optional<std::string>> local_path_parent(std::string_view path);

// `directory` joined with a checked single name.
Result<std::string> local_path_join(std::string_view directory, std::string_view name);

}  // namespace pelko_lib::localfs
