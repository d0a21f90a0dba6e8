#pragma once
// The working folder of a running process of ours, as the kernel knows it.
#include <cstdint>
#include <optional>
#include <string>

namespace pelko_lib::platform {

// The folder process `pid` is in, or nothing when it has ended, cannot be
// read, or its folder was removed (the kernel then marks it " (deleted)").
std::optional<std::string> process_working_folder(std::uint32_t pid);

}  // namespace pelko_lib::platform
