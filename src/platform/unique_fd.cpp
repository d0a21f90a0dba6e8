/*
 * Closes the held descriptor, either ignoring the outcome or reporting it.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace pelko_lib::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

OsResult<void> UniqueFd::close() {
  // Emptied before closing, so the destructor never closes the same number again.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  return {};
}

}  // namespace pelko_lib::platform
