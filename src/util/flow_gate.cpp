#include "util/flow_gate.h"

#include <thread>

namespace pelko_lib {

void FlowGate::sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  outstanding_ += bytes;
  if (outstanding_ >= marks_.high_bytes) shut_ = true;
}

void FlowGate::acknowledge(std::uint64_t bytes) {
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    outstanding_ = bytes >= outstanding_ ? 0 : outstanding_ - bytes;
    if (shut_ && outstanding_ < marks_.low_bytes) {
      shut_ = false;
      opened = true;
    }
  }
  if (opened) changed_.notify_all();
}

bool FlowGate::open() const {
  std::lock_guard lock(mutex_);
  return open_locked();
}

void FlowGate::wait_open() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return open_locked(); });
}

void FlowGate::idle(std::chrono::steady_clock::duration period) {
  auto deadline = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mutex_);
  if (open_locked()) {
    // Nothing to wait for but the period; a close needs no early end here.
    lock.unlock();
    std::this_thread::sleep_until(deadline);
    return;
  }
  changed_.wait_until(lock, deadline, [&] { return open_locked(); });
}

void FlowGate::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::uint64_t FlowGate::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

bool FlowGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace pelko_lib
