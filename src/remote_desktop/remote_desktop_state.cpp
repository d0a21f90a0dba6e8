#include "remote_desktop/remote_desktop_state.h"

namespace pelko_lib::remote_desktop {

void RemoteDesktopState::insert(std::uint32_t id, DesktopEntry entry) {
  std::optional<DesktopEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(id, std::move(entry));
    if (!inserted) {
      // Only after the counter wrapped: the older relay is told to stop.
      replaced = std::move(it->second);
      it->second = std::move(entry);
    }
  }
  if (replaced) stop(*replaced);
}

void RemoteDesktopState::stop(DesktopEntry& entry) {
  entry.stop->store(true);
  entry.flow->close();
}

void RemoteDesktopState::acknowledge(std::uint32_t id, std::uint64_t bytes) {
  std::shared_ptr<FlowGate> flow;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    flow = it->second.flow;
  }
  flow->acknowledge(bytes);
}

std::optional<Sender<InputChunk>> RemoteDesktopState::input_of(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.input;
}

void RemoteDesktopState::close(std::uint32_t id) {
  std::optional<DesktopEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  stop(*removed);
}

void RemoteDesktopState::close_all() {
  std::map<std::uint32_t, DesktopEntry> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(sessions_);
  }
  for (auto& [id, entry] : removed) stop(entry);
}

}  // namespace pelko_lib::remote_desktop
