/*
 * Holds live runs, their input queues and idle SSH sessions, so that page commands and run threads
 * can meet by id. A run is registered before its thread starts; cancel only signals it, and
 * remove_run takes the record out when the end is reported. Methods that displace an entry move it
 * into a local declared before the lock guard: locals die in reverse order, so its destructor runs
 * unlocked.
 */
#include "exec/exec_state.h"

#include <optional>

namespace pelko_lib::exec {

void ExecState::register_job(const std::string& exec_id, ExecJob job) {
  std::optional<ExecJob> replaced;  // released after the lock
  std::lock_guard lock(jobs_mutex_);
  // try_emplace gets a copy of job, so when the id is taken job is still whole and can be moved
  // into the entry below.
  auto [it, inserted] = jobs_.try_emplace(exec_id, job);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(job);
  }
}

void ExecState::remove_run(const std::string& exec_id) {
  {
    std::optional<ExecJob> removed;
    {
      std::lock_guard lock(jobs_mutex_);
      if (auto it = jobs_.find(exec_id); it != jobs_.end()) {
        removed = std::move(it->second);
        jobs_.erase(it);
      }
    }
    if (removed && removed->flow) removed->flow->close();
  }
  close_stdin(exec_id);
}

void ExecState::cancel(const std::string& exec_id) {
  std::shared_ptr<FlowGate> flow;
  {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(exec_id);
    if (it == jobs_.end()) return;
    // Set before the kill: a local run's thread reads the flag after seeing the child end, and
    // then reports SIGTERM instead of an exit code.
    it->second.cancel->store(true);
    flow = it->second.flow;
    if (const auto& child = it->second.child) {  // an SSH run watches the flag itself
      std::lock_guard child_lock(child->mutex);
      auto state = child->process.try_wait();
      // The group is signalled only when try_wait succeeded and gave no exit status.
      if (state && !*state) child->process.kill_tree();
      child->process.kill();
    }
  }
  if (flow) flow->close();
}

void ExecState::acknowledge(const std::string& exec_id, std::uint64_t bytes) {
  std::shared_ptr<FlowGate> flow;
  {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(exec_id);
    if (it == jobs_.end()) return;
    flow = it->second.flow;
  }
  if (flow) flow->acknowledge(bytes);
}

bool ExecState::has_job(const std::string& exec_id) {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.contains(exec_id);
}

std::vector<std::string> ExecState::run_ids() {
  std::vector<std::string> out;
  std::lock_guard lock(jobs_mutex_);
  out.reserve(jobs_.size());
  for (auto& [id, job] : jobs_) out.push_back(id);
  return out;
}

void ExecState::open_stdin(const std::string& exec_id, Sender<Frame> queue) {
  Sender<Frame> replaced;
  std::lock_guard lock(stdin_mutex_);
  auto& slot = stdin_queues_[exec_id];
  replaced = std::move(slot);
  slot = std::move(queue);
}

void ExecState::close_stdin(const std::string& exec_id) {
  Sender<Frame> removed;
  std::lock_guard lock(stdin_mutex_);
  // Dropping the sender closes the queue, on which a local run's writer leaves its loop and closes
  // the child's input pipe. An unknown id does nothing, so exec_run may call this on failure even
  // with no input opened.
  if (auto it = stdin_queues_.find(exec_id); it != stdin_queues_.end()) {
    removed = std::move(it->second);
    stdin_queues_.erase(it);
  }
}

StdinOffer ExecState::offer_stdin(const std::string& exec_id, Frame frame) {
  std::lock_guard lock(stdin_mutex_);
  auto it = stdin_queues_.find(exec_id);
  if (it == stdin_queues_.end()) return StdinOffer::NoQueue;
  // With exec_run's queue of two frames, a third offered while both still wait gives BusyOrClosed.
  return it->second.try_send(std::move(frame)) == TrySend::Sent ? StdinOffer::Queued : StdinOffer::BusyOrClosed;
}

sessions::SshSessionPtr ExecState::take_idle(const std::string& host_id, const std::string& profile_key) {
  sessions::SshSessionPtr taken;  // a mismatched one is released after the lock
  {
    std::lock_guard lock(idle_mutex_);
    auto it = idle_sessions_.find(host_id);
    if (it == idle_sessions_.end()) return nullptr;
    bool same = it->second.profile_key == profile_key;
    taken = std::move(it->second.session);
    // The entry goes whether or not the key matches, so two runs never take the same idle session.
    idle_sessions_.erase(it);
    if (same) return taken;
  }
  return nullptr;
}

void ExecState::return_idle(const std::string& host_id, const std::string& profile_key,
                            sessions::SshSessionPtr session) {
  sessions::SshSessionPtr released;
  std::lock_guard lock(idle_mutex_);
  auto it = idle_sessions_.find(host_id);
  if (it != idle_sessions_.end() && it->second.profile_key == profile_key) {
    released = std::move(session);
    return;
  }
  if (it != idle_sessions_.end()) {
    released = std::move(it->second.session);
    it->second = IdleSession{profile_key, std::move(session)};
    return;
  }
  idle_sessions_.emplace(host_id, IdleSession{profile_key, std::move(session)});
}

std::size_t ExecState::idle_count() {
  std::lock_guard lock(idle_mutex_);
  return idle_sessions_.size();
}

}  // namespace pelko_lib::exec
