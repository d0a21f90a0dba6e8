#include "platform/pty.h"

#include "platform/fd_budget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/child_environment.h"
#include "util/os_error.h"

namespace pelko_lib::platform {
namespace {

using namespace std::chrono_literals;

// How long a hung-up program may take to end before its group is killed.
constexpr auto kHangupGrace = 500ms;
// What is read after the program ended before the terminal counts as done:
// enough for any final output, bounded against a background writer.
constexpr std::size_t kDrainLimitBytes = 1 << 20;
// Without a process descriptor the program's end is checked this often.
constexpr int kExitCheckMs = 100;

std::unexpected<std::string> os_fail(int error_number) { return fail(os_error_text(error_number)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool set_size(int fd, PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

// Owners of the spawn attributes, so every exit path frees them.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::shared_ptr<Pty>> Pty::open(PtySize size) {
  std::shared_ptr<Pty> pty(new Pty());
  pty->size_ = size;
  pty->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master_ < 0) return os_fail(errno);
  if (grantpt(pty->master_) != 0 || unlockpt(pty->master_) != 0) return os_fail(errno);
  char name[128];
  if (int err = ptsname_r(pty->master_, name, sizeof name); err != 0) return os_fail(err);
  pty->slave_path_ = name;
  if (!set_size(pty->master_, size)) return os_fail(errno);
  // The page is a UTF-8 terminal: let the line discipline erase whole characters.
  termios tio{};
  if (tcgetattr(pty->master_, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    (void)tcsetattr(pty->master_, TCSANOW, &tio);
  }
  int flags = fcntl(pty->master_, F_GETFL);
  if (flags < 0 || fcntl(pty->master_, F_SETFL, flags | O_NONBLOCK) != 0) return os_fail(errno);
  pty->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake_ < 0) return os_fail(errno);
  return pty;
}

Pty::~Pty() {
  terminate_and_wait();
  close_fd(master_);
  close_fd(wake_);
  close_fd(pidfd_);
}

Result<void> Pty::spawn(const PtyProgram& program) {
  if (pid_ > 0) return fail("the terminal already runs a program");
  SpawnAttrs sa;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // After setsid the first terminal opened becomes the controlling one.
  posix_spawn_file_actions_addopen(&sa.actions, 0, slave_path_.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (program.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, program.cwd->c_str());

  std::vector<std::string> argv_text{program.program};
  argv_text.insert(argv_text.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(program.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data());
  if (err != 0) return os_fail(err);
  restore_child_fd_limit(pid);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return {};
}

std::optional<std::uint32_t> Pty::pid() const {
  if (pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

bool Pty::program_ended() {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return true;
  return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

Result<std::size_t> Pty::read(std::span<char> buffer) {
  for (;;) {
    if (closed_.load()) return 0;
    if (draining_) {
      // The program has ended: take what is left without waiting.
      if (drained_bytes_ >= kDrainLimitBytes) return 0;
      ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) {
        drained_bytes_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
    pollfd fds[3] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int count = pidfd_ >= 0 ? 3 : 2;
    int ready = poll(fds, count, pidfd_ >= 0 || pid_ <= 0 ? -1 : kExitCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (fds[1].revents) return 0;
    if (fds[0].revents) {
      ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 || errno == EIO) return 0;  // the terminal side is closed
      if (errno == EAGAIN || errno == EINTR) continue;
      return os_fail(errno);
    }
    if ((count == 3 && fds[2].revents) || (count == 2 && program_ended())) draining_ = true;
  }
}

Result<void> Pty::write_all(std::string_view bytes, const std::atomic<bool>* cancel) {
  while (!bytes.empty()) {
    if (closed_.load() || (cancel && cancel->load())) return fail("the terminal is closing");
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_fail(errno);
    // Full: wait for room, looking at the cancel flag now and then.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, 50) < 0 && errno != EINTR) return os_fail(errno);
  }
  return {};
}

Result<void> Pty::resize(PtySize size) {
  if (!set_size(master_, size)) return os_fail(errno);
  size_ = size;
  return {};
}

void Pty::terminate_and_wait() {
  std::lock_guard lock(reap_mutex_);
  if (pid_ <= 0 || reaped_) return;
  // The group id is the program's pid, reserved while the program is
  // unreaped, so signalling the group here can never reach a stranger.
  (void)killpg(pid_, SIGHUP);
  (void)killpg(pid_, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      (void)poll(&p, 1, 20);
    } else {
      usleep(10'000);
    }
  }
  (void)killpg(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Pty::close() {
  closed_.store(true);
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace pelko_lib::platform
