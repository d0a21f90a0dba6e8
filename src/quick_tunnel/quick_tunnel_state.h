#pragma once
// Quick tunnels by id. At the final exit every tunnel's child process is
// ended; `end_all` does that and leaves the table empty.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace pelko_lib::quick_tunnel {

class QuickTunnelState {
 public:
  // Registers a running child (its own process group) under a new id.
  std::uint32_t add_child(pid_t pid);
  // Ends every child in table order: kill, then wait for it. Failures are
  // ignored; the table is left empty.
  void end_all();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::uint32_t counter_ = 0;
  std::map<std::uint32_t, pid_t> children_;
};

}  // namespace pelko_lib::quick_tunnel
