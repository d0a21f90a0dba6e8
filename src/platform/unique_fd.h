#pragma once
// Sole owner of one open file descriptor: closes it when destroyed. Move-only;
// not shared between threads without the caller's own lock.
#include <utility>

#include "util/os_error.h"

namespace pelko_lib::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring the result (error paths).
  void reset(int fd = -1);
  // Closes now and reports a failing close (a write that did not reach the
  // file can surface only here).
  OsResult<void> close();

 private:
  int fd_ = -1;
};

}  // namespace pelko_lib::platform
