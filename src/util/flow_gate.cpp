#include "util/flow_gate.h"

#include <algorithm>
#include <thread>

namespace pelko_lib {
namespace {
// Long enough to span several acknowledgements (one a frame at least).
constexpr auto kRateSample = std::chrono::milliseconds(50);

bool follows_page(const FlowMarks& m) { return m.drain_time.count() > 0; }
}  // namespace

FlowGate::FlowGate(FlowMarks marks)
    : marks_(marks), high_(follows_page(marks) ? std::min(marks.floor_bytes, marks.high_bytes) : marks.high_bytes) {}

std::uint64_t FlowGate::low_mark_locked() const {
  if (high_ == marks_.high_bytes) return marks_.low_bytes;
  // The same share of the high mark as the fixed marks have.
  return static_cast<std::uint64_t>(static_cast<double>(high_) * static_cast<double>(marks_.low_bytes) /
                                    static_cast<double>(marks_.high_bytes));
}

void FlowGate::measure_locked(std::uint64_t bytes, Clock::time_point now) {
  sample_bytes_ += bytes;
  auto elapsed = now - sample_from_;
  if (elapsed < kRateSample) return;
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = static_cast<double>(sample_bytes_) / seconds;
  // Half the last sample and half what came before: one burst or one stall
  // of the page moves the window only part of the way.
  rate_ = rate_ > 0 ? (rate_ + rate) / 2 : rate;
  double window = rate_ * std::chrono::duration<double>(marks_.drain_time).count();
  high_ = std::clamp(static_cast<std::uint64_t>(window), std::min(marks_.floor_bytes, marks_.high_bytes),
                     marks_.high_bytes);
  sample_from_ = now;
  sample_bytes_ = 0;
}

void FlowGate::sent(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A pause longer than a sample is the program's, not the page's; a
  // shorter one is the round trip, which a small window makes the page wait.
  if (outstanding_ == 0 && now - drained_at_ >= kRateSample) {
    sample_from_ = now;
    sample_bytes_ = 0;
  }
  outstanding_ += bytes;
  if (outstanding_ >= high_) shut_ = true;
}

void FlowGate::acknowledge(std::uint64_t bytes, Clock::time_point now) {
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t consumed = std::min(bytes, outstanding_);
    outstanding_ -= consumed;
    if (follows_page(marks_) && consumed > 0) measure_locked(consumed, now);
    if (outstanding_ == 0) drained_at_ = now;
    if (shut_ && outstanding_ < low_mark_locked()) {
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

std::uint64_t FlowGate::high_mark() const {
  std::lock_guard lock(mutex_);
  return high_;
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
