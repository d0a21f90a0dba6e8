#pragma once
// Blocking reads and writes on pipes for the threads that carry a child's
// standard streams. Stateless; any thread.
#include <cstddef>
#include <span>
#include <string_view>

#include "util/os_error.h"

namespace pelko_lib::platform {

// One read, repeated when a signal interrupts it; 0 at end of input.
OsResult<std::size_t> read_some(int fd, std::span<char> buffer);
// Writes every byte. A pipe whose reader has gone fails with the system's
// "Broken pipe" text and never raises SIGPIPE, even in a process that does
// not ignore that signal.
OsResult<void> write_to_pipe(int fd, std::string_view bytes);

}  // namespace pelko_lib::platform
