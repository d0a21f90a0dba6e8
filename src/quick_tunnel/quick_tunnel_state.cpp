#include "quick_tunnel/quick_tunnel_state.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace pelko_lib::quick_tunnel {

std::uint32_t QuickTunnelState::add_child(pid_t pid) {
  std::lock_guard lock(mutex_);
  children_.emplace(++counter_, pid);
  return counter_;
}

void QuickTunnelState::end_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, pid] : children_) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

std::size_t QuickTunnelState::size() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace pelko_lib::quick_tunnel
