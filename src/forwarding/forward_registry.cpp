/*
 * Keeps the forwards in a hash map under one mutex, handing out moved or copied values rather than
 * references, so callers use the results without the lock.
 */
#include "forwarding/forward_registry.h"

namespace pelko_lib::forwarding {

void ForwardRegistry::register_forward(std::uint32_t id, ForwardEntry entry) {
  std::optional<ForwardEntry> replaced;  // dropped after the lock
  std::lock_guard l(mutex_);
  // When the id exists, try_emplace leaves `entry` unmoved, which is why it can still be assigned
  // below.
  auto [it, inserted] = entries_.try_emplace(id, std::move(entry));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  }
}

std::optional<ForwardEntry> ForwardRegistry::remove_forward(std::uint32_t id) {
  std::lock_guard l(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  ForwardEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

// The order is the hash map's, not that of starting.
std::vector<ForwardInfo> ForwardRegistry::list() const {
  std::lock_guard l(mutex_);
  std::vector<ForwardInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(ForwardInfo{id, e.kind, e.descr});
  return out;
}

}  // namespace pelko_lib::forwarding
