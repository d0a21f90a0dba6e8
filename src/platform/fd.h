#pragma once
// An owned file descriptor (closed on destruction) with the plain blocking
// reads and writes the core's pipe threads need. Not thread-safe: one
// thread uses a descriptor at a time.
#include <cstddef>
#include <span>
#include <string>

#include "util/result.h"

namespace pelko_lib::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { close(); }

  int get() const { return fd_; }
  int release();
  void close();
  explicit operator bool() const { return fd_ >= 0; }

  // One read, repeated when a signal interrupts it; 0 at end of input.
  Result<std::size_t> read_some(std::span<char> buffer);
  // Writes everything, continuing after partial writes. A reader that has
  // gone away is a failure ("Broken pipe (os error 32)"), never a signal.
  Result<void> write_all(std::span<const char> bytes);

 private:
  int fd_ = -1;
};

// "{message} (os error {errno})" for a system error number.
std::string os_error_text(int error_number);

}  // namespace pelko_lib::platform
