#pragma once
// Blocking reads and writes on pipes for the threads that carry a child's
// standard streams. Stateless; any thread.
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/os_error.h"

namespace pelko_lib::platform {

// One read, repeated when a signal interrupts it; 0 at end of input.
OsResult<std::size_t> read_some(int fd, std::span<char> buffer);
// Writes every byte. A pipe whose reader has gone fails with the system's
// "Broken pipe" text and never raises SIGPIPE, even in a process that does
// not ignore that signal.
OsResult<void> write_to_pipe(int fd, std::string_view bytes);

// Wakes the threads waiting in read_unless_woken on it: raised once, it
// stays raised.
class PipeWake {
 public:
  static OsResult<PipeWake> create();
  void raise() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct PipeRead {
  std::size_t bytes = 0;  // read into the buffer
  bool ended = false;     // end of input
  bool woken = false;     // the pipe held nothing and the wake is raised
};

// One read of what the pipe holds, waiting for it while the wake is down.
// What the pipe holds is always read before the wake is answered, so a
// reader woken to stop still takes everything written before.
OsResult<PipeRead> read_unless_woken(int fd, const PipeWake& wake, std::span<char> buffer);

}  // namespace pelko_lib::platform
