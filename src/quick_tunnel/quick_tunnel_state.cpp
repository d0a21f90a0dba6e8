/*
 * Keeps the table of running tunnels and ends their processes. An entry is moved into a local
 * under the table lock, and the kill and wait follow once the lock is released, so a slow exit
 * does not hold up other callers. When two threads end the same id, the erase decides: the second
 * finds no entry and gets false.
 */
#include "quick_tunnel/quick_tunnel_state.h"

namespace pelko_lib::quick_tunnel {

std::uint32_t QuickTunnelState::add(platform::ChildProcess child, std::uint16_t port) {
  // fetch_add returns the old value, hence the + 1: a counter at 0 gives id 1, and one at
  // 4294967295 gives id 0.
  const std::uint32_t id = next_id_.fetch_add(1) + 1;
  std::optional<Tunnel> replaced;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it != tunnels_.end()) {
      // Only after the counter wrapped: the older tunnel is ended below.
      replaced = std::move(it->second);
      tunnels_.erase(it);
    }
    tunnels_.emplace(id, Tunnel{std::move(child), std::nullopt, port});
  }
  if (replaced) end_child(replaced->child);
  return id;
}

bool QuickTunnelState::set_url_once(std::uint32_t id, const std::string& url) {
  std::lock_guard lock(tunnels_mutex_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.url) return false;
  it->second.url = url;
  return true;
}

bool QuickTunnelState::end(std::uint32_t id) {
  std::optional<Tunnel> removed;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return false;
    removed = std::move(it->second);
    tunnels_.erase(it);
  }
  end_child(removed->child);
  return true;
}

void QuickTunnelState::end_all() {
  std::map<std::uint32_t, Tunnel> removed;
  {
    std::lock_guard lock(tunnels_mutex_);
    // The swap empties the table in one step; a tunnel added after it is not ended by this call.
    removed.swap(tunnels_);
  }
  for (auto& [id, tunnel] : removed) end_child(tunnel.child);
}

std::vector<QuickTunnelInfo> QuickTunnelState::list() {
  std::lock_guard lock(tunnels_mutex_);
  std::vector<QuickTunnelInfo> out;
  out.reserve(tunnels_.size());
  for (const auto& [id, tunnel] : tunnels_) out.push_back({id, tunnel.port, tunnel.url});
  return out;
}

std::size_t QuickTunnelState::size() {
  std::lock_guard lock(tunnels_mutex_);
  return tunnels_.size();
}

std::optional<std::string> QuickTunnelState::cached_path() {
  std::lock_guard lock(path_mutex_);
  return cloudflared_path_;
}

void QuickTunnelState::remember_path(const std::string& path) {
  std::lock_guard lock(path_mutex_);
  cloudflared_path_ = path;
}

// Callers pass a child already taken out of the table, so no other thread can reach it during the
// wait.
void QuickTunnelState::end_child(platform::ChildProcess& child) {
  // The whole group: whatever the program started goes with it.
  child.kill_tree();
  (void)child.wait();
}

}  // namespace pelko_lib::quick_tunnel
