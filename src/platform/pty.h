#pragma once
// A pseudo terminal with one program started on it, in a session and process
// group of its own (the counterpart of a pseudo console and of ending a
// process tree). One thread may read while another writes, resizes and ends
// the program; `close` may be called from any thread and ends a read in
// progress. Destroying a Pty whose program was not waited for ends the
// program's group and reaps it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace pelko_lib::platform {

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct PtyProgram {
  std::string program;            // looked up on PATH when it holds no "/"
  std::vector<std::string> args;  // after the program
  // Set on top of this process's environment (same name: replaced).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

class Pty {
 public:
  // Opens the terminal pair with the given size; the failure is the system's text.
  static Result<std::shared_ptr<Pty>> open(PtySize size);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Starts the program on the terminal's side, as session leader with the
  // terminal as its controlling terminal. Once per Pty.
  Result<void> spawn(const PtyProgram& program);
  std::optional<std::uint32_t> pid() const;

  // Up to `buffer.size()` bytes; 0 at the end: the terminal side is closed,
  // `close` was called, or the program has ended and what it left has been
  // read (so a background process that keeps the terminal open cannot hold
  // the reader).
  Result<std::size_t> read(std::span<char> buffer);
  // Writes everything; gives up when `cancel` becomes true or `close` is called.
  Result<void> write_all(std::string_view bytes, const std::atomic<bool>* cancel = nullptr);
  Result<void> resize(PtySize size);

  // Hang-up to the program's process group, a short grace, then SIGKILL to
  // the group and the reap. Nothing when there is no program or it was reaped.
  void terminate_and_wait();
  // Ends reads and writes in progress and every later one.
  void close();

 private:
  Pty() = default;
  bool program_ended();
  int master_ = -1;
  int wake_ = -1;   // eventfd written by close()
  int pidfd_ = -1;  // readable once the program has ended
  std::string slave_path_;
  PtySize size_;
  int pid_ = -1;
  std::atomic<bool> closed_{false};
  bool draining_ = false;  // reader thread only
  std::size_t drained_bytes_ = 0;
  std::mutex reap_mutex_;
  bool reaped_ = false;
};

}  // namespace pelko_lib::platform
