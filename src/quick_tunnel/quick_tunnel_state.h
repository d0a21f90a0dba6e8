#pragma once
// Running quick tunnels by id, and the last place the tunnel program was
// found. Each tunnel owns its child process; whoever removes a tunnel from
// the table (a stop, the end of its output, the final exit) owns its ending,
// so the process is ended and reaped exactly once and never left running.
// Two locks, never held together and never held across an event or a wait.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace pelko_lib::quick_tunnel {

struct QuickTunnelInfo {
  std::uint32_t id;
  std::uint16_t port;
  std::optional<std::string> url;
};

class QuickTunnelState {
 public:
  // Registers a started child under a new id (the first is 1).
  std::uint32_t add(platform::ChildProcess child, std::uint16_t port);
  // Stores the tunnel's URL when the tunnel is still registered and has
  // none yet; true when it was stored (the first URL wins).
  bool set_url_once(std::uint32_t id, const std::string& url);
  // Removes the tunnel and ends its process; false when it was not there.
  bool end(std::uint32_t id);
  // Removes every tunnel and ends each process, in table order.
  void end_all();
  std::vector<QuickTunnelInfo> list();
  std::size_t size();

  // The cached location of the program, and its update.
  std::optional<std::string> cached_path();
  void remember_path(const std::string& path);

 private:
  struct Tunnel {
    platform::ChildProcess child;
    std::optional<std::string> url;
    std::uint16_t port;
  };
  static void end_child(platform::ChildProcess& child);

  std::mutex tunnels_mutex_;
  std::map<std::uint32_t, Tunnel> tunnels_;
  std::atomic<std::uint32_t> next_id_{0};

  std::mutex path_mutex_;
  std::optional<std::string> cloudflared_path_;
};

}  // namespace pelko_lib::quick_tunnel
