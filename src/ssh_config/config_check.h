#pragma once
// Whether a file may be taken as ssh_config text: a regular file within the
// size limits, valid UTF-8, and no private key. The judgement of the bytes is
// a pure function; reading the file is a thin step around it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelko_lib::ssh_config {

inline constexpr std::uint64_t kMaxConfigFileBytes = 262'144;
inline constexpr std::uint64_t kMaxImportBytes = 2'097'152;

// Judges the first bytes of a file, read up to `allowance` + 1 bytes: more
// than `allowance` bytes is over the limit. Leading comment and blank lines
// are looked at first, so a key file is named as such even when it is also
// too large. Returns the text as read, or the reason it is refused.
Result<std::string> check_config_bytes(std::string_view bytes, std::size_t allowance);

// Reads `file` (canonical) when it is a regular file of at most 256 KiB and
// fits in what is left of the import's byte budget after `bytes_read`.
Result<std::string> check_config_file(const std::filesystem::path& file, std::uint64_t bytes_read);

}  // namespace pelko_lib::ssh_config
