#pragma once
// The table of the user's port forwards, a member of `AppState`: id ->
// kind, one-line description and the stop signal shared with the forward's
// relay thread. Thread-safe: one lock held only around one insert, one
// removal or one copy of the entries; nothing is called while holding it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarding/stop_signal.h"

namespace pelko_lib::forwarding {

struct ForwardEntry {
  std::string kind;   // "local", "remote" or "dynamic"
  std::string descr;  // "L 8080 → db:5432", "R 9000 → localhost:3000", "D 1080 → SOCKS"
  StopSignalPtr stop;
};

struct ForwardInfo {
  std::uint32_t id = 0;
  std::string kind;
  std::string descr;
};

class ForwardRegistry {
 public:
  // Replaces (and so drops) an entry already under `id`.
  void register_forward(std::uint32_t id, ForwardEntry entry);
  std::optional<ForwardEntry> remove_forward(std::uint32_t id);
  std::vector<ForwardInfo> list() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, ForwardEntry> entries_;
};

}  // namespace pelko_lib::forwarding
