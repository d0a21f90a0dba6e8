/*
 * Keeps two tables by session id, one of entries and one of byte counters, each under its own
 * mutex; no method here holds both at once. Callers reach a session's worker through the queues,
 * flags and flow gate in its entry. `close` asks the session to end but leaves its entry in place,
 * while `remove` takes the id out of both tables.
 */
#include "sessions/session_registry.h"

#include <algorithm>
#include <chrono>

namespace pelko_lib::sessions {

void SessionRegistry::register_session(std::uint32_t id, SessionEntry entry) {
  std::optional<SessionEntry> replaced;  // dropped after the lock is released
  std::lock_guard lock(sessions_mutex_);
  // `try_emplace` leaves `entry` unmoved when the id is already present, so it can still be
  // assigned below.
  auto [it, inserted] = sessions_.try_emplace(id, std::move(entry));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(entry);
  }
}

Result<void> SessionRegistry::send(std::uint32_t id, SessionCommand command) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(kNoSuchSession);
  // Sending on the unbounded queue never blocks, so doing it under the lock
  // keeps lookup and send atomic with respect to removal.
  if (!it->second.commands.send(std::move(command))) return fail(kClosedChannel);
  return {};
}

Result<void> SessionRegistry::start(std::uint32_t id) {
  std::optional<Sender<StartSignal>> signal;
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(kNoSuchSession);
  // Taking the sender out lets the signal go out at most once: a second start, or a start of a
  // session that was not held, succeeds and sends nothing.
  signal.swap(it->second.start_signal);
  if (signal && !signal->send(StartSignal{})) return fail(kClosedChannel);
  return {};
}

void SessionRegistry::close(std::uint32_t id) {
  std::shared_ptr<FlowGate> flow;
  {
    std::optional<Sender<StartSignal>> dropped;
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    dropped.swap(it->second.start_signal);
    if (dropped) dropped->reset();  // a held reader sees its start queue closed
    // Set before the command is queued, so a worker that receives the close already finds the flag
    // true.
    if (it->second.closing) it->second.closing->store(true);
    (void)it->second.commands.send(SessionCommand::close());
    flow = it->second.flow;
  }
  // Called outside the lock; the copied pointer keeps the gate alive if `remove` runs in between.
  if (flow) flow->close();
}

void SessionRegistry::note_input(std::uint32_t id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.typed_at) return;
  it->second.typed_at->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void SessionRegistry::acknowledge(std::uint32_t id, std::uint64_t bytes) {
  std::shared_ptr<FlowGate> flow;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    flow = it->second.flow;
  }
  if (flow) flow->acknowledge(bytes);
}

void SessionRegistry::remove(std::uint32_t id) {
  std::optional<SessionEntry> entry;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      entry.emplace(std::move(it->second));
      sessions_.erase(it);
    }
  }
  if (entry && entry->flow) entry->flow->close();
  // The entry is destroyed here, with neither mutex held, so its clean-up cannot hold up other
  // callers.
  entry.reset();
  std::shared_ptr<ByteCounters> counters;
  std::lock_guard lock(throughput_mutex_);
  auto it = throughput_.find(id);
  if (it != throughput_.end()) {
    counters = std::move(it->second);
    throughput_.erase(it);
  }
}

std::shared_ptr<ByteCounters> SessionRegistry::add_counters(std::uint32_t id) {
  auto counters = std::make_shared<ByteCounters>();
  std::lock_guard lock(throughput_mutex_);
  // Counters already under the id are replaced; holders of the old object keep it, but the table
  // no longer reaches it.
  throughput_[id] = counters;
  return counters;
}

bool SessionRegistry::has_counters(std::uint32_t id) {
  std::lock_guard lock(throughput_mutex_);
  return throughput_.contains(id);
}

std::vector<std::uint32_t> SessionRegistry::ids() {
  std::vector<std::uint32_t> out;
  std::lock_guard lock(sessions_mutex_);
  out.reserve(sessions_.size());
  for (auto& [id, entry] : sessions_) out.push_back(id);
  return out;
}

// Copies only the shared pointers under the lock; the pid inside has its own mutex, which the
// caller takes. Sorting by id keeps the result independent of the table's order.
std::vector<std::pair<std::uint32_t, std::shared_ptr<ShellPid>>> SessionRegistry::shell_pids() {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<ShellPid>>> found;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, entry] : sessions_)
      if (entry.shell_pid) found.emplace_back(id, entry.shell_pid);
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return found;
}

}  // namespace pelko_lib::sessions
