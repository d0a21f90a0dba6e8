#include "platform/pipe_io.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/file_io.h"

namespace pelko_lib::platform {

OsResult<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

namespace {
// A write to a pipe without a reader raises SIGPIPE on the writing thread.
// Blocked on this thread, the signal stays pending instead of ending the
// process and is taken back here, so the write just fails with EPIPE.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};
}  // namespace

OsResult<void> write_to_pipe(int fd, std::string_view bytes) {
  SigpipeBlocked guard;
  return write_all(fd, bytes);
}

OsResult<PipeWake> PipeWake::create() {
  PipeWake wake;
  wake.fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.fd_) return os_failure(errno);
  return wake;
}

void PipeWake::raise() const {
  std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);  // full only when raised many times over
}

OsResult<PipeRead> read_unless_woken(int fd, const PipeWake& wake, std::span<char> buffer) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (fds[0].revents != 0) {
      auto n = read_some(fd, buffer);
      if (!n) return std::unexpected(n.error());
      return PipeRead{*n, *n == 0, false};
    }
    if (fds[1].revents != 0) return PipeRead{0, false, true};
  }
}

}  // namespace pelko_lib::platform
