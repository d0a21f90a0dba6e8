#include "platform/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace pelko_lib::platform {
namespace {

constexpr long kMinReserve = 32;
constexpr long kMaxReserve = 1024;

long soft_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(std::min<rlim_t>(r.rlim_cur, 1L << 30));
}

}  // namespace

void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) == 0) return;
  // An unlimited hard limit is still bounded by the kernel's own maximum.
  r.rlim_cur = 1 << 20;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

int fd_reserve() { return static_cast<int>(std::clamp(soft_limit() / 4, kMinReserve, kMaxReserve)); }

bool client_fd_allowed(int fd) { return fd >= 0 && fd < soft_limit() - fd_reserve(); }

}  // namespace pelko_lib::platform
