/*
 * Both the reserve and the client check read the current soft limit on each call, so they follow a
 * raise at once. Raising saves the starting limits for later use on child processes.
 */
#include "platform/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace pelko_lib::platform {
namespace {

constexpr long kMinReserve = 32;
constexpr long kMaxReserve = 1024;

// The limits the program was started with, once raise_fd_limit changed them.
std::atomic<bool> g_raised{false};
rlimit g_started_with{};

long soft_limit() {
  rlimit r{};
  // A failed query or an unlimited value counts as 1048576 descriptors.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(std::min<rlim_t>(r.rlim_cur, 1L << 30));
}

}  // namespace

void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  const rlimit started = r;
  r.rlim_cur = r.rlim_max;
  bool raised = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  if (!raised) {
    // An unlimited hard limit is still bounded by the kernel's own maximum.
    r.rlim_cur = 1 << 20;
    raised = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  if (!raised) return;
  g_started_with = started;
  // Set after the copy: a thread that sees true through the acquire load also sees the saved
  // limits complete.
  g_raised.store(true, std::memory_order_release);
}

void restore_child_fd_limit(int pid) {
  if (pid <= 0 || !g_raised.load(std::memory_order_acquire)) return;
  (void)::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &g_started_with, nullptr);
}

// A limit of 1024 reserves 256, so clients may use descriptors up to 767; a limit of 64 reserves
// 32, not 16.
int fd_reserve() { return static_cast<int>(std::clamp(soft_limit() / 4, kMinReserve, kMaxReserve)); }

bool client_fd_allowed(int fd) { return fd >= 0 && fd < soft_limit() - fd_reserve(); }

}  // namespace pelko_lib::platform
