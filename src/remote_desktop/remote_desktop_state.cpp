/*
 * Keeps the running desktops by id and signals their relay threads through shared flags, gates and
 * an eventfd. The mutex covers only the map: each operation copies or moves out what it needs, and
 * stopping or waking a relay happens after the lock is released. Stopping is a request; the relay
 * closes its own channel later.
 */
#include "remote_desktop/remote_desktop_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace pelko_lib::remote_desktop {

RelayWake::RelayWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RelayWake::notify() {
  if (!fd_) return;
  // Rings add up until drained: three before one drain leave 3, which a single read returns and
  // resets to 0.
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);  // a full counter is still readable
}

void RelayWake::drain() {
  if (!fd_) return;
  std::uint64_t count;
  (void)!::read(fd_.get(), &count, sizeof count);  // one read empties the counter
}

void RemoteDesktopState::insert(std::uint32_t id, DesktopEntry entry) {
  std::optional<DesktopEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    // When the id is taken, try_emplace leaves the entry unmoved, so it can still be moved in
    // below.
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
  // The flag is set before the ring, so a relay woken by it finds the stop.
  entry.stop->store(true);
  entry.flow->close();
  entry.wake->notify();
}

void RemoteDesktopState::acknowledge(std::uint32_t id, std::uint64_t bytes) {
  std::shared_ptr<FlowGate> flow;
  std::shared_ptr<RelayWake> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // The copied pointers keep both objects alive if a close removes the entry meanwhile.
    flow = it->second.flow;
    wake = it->second.wake;
  }
  flow->acknowledge(bytes);
  // A shut gate may have opened: the relay looks again.
  wake->notify();
}

std::optional<DesktopInput> RemoteDesktopState::input_of(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return DesktopInput{it->second.input, it->second.wake};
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
