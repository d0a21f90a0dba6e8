#pragma once
// Flow control of one output stream to the page (a terminal session, a
// command run): the bytes its reader has sent and the page has not yet
// acknowledged. Above the high mark the gate shuts and the reader stops
// reading its source (pty, channel, socket, pipe), so the source's own flow
// control slows the producer; once acknowledgements bring the count below
// the low mark the gate opens again and wakes the reader. A closed gate is
// open for good, so a reader that is told to stop is never left waiting.
// The marks may follow the page: the gate then measures how fast the page
// consumes and keeps in flight only what it consumes in a short time.
// Thread-safe; no member calls out while holding the gate's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelko_lib {

struct FlowMarks {
  std::uint64_t high_bytes;
  std::uint64_t low_bytes;
  // Zero: the marks are fixed. Otherwise the high mark is what the page
  // consumes in this time at its measured rate, at least `floor_bytes` and
  // at most `high_bytes`; the low mark keeps its share of the high one.
  std::chrono::milliseconds drain_time{0};
  std::uint64_t floor_bytes = 0;
};

// Terminals and command runs: about a megabyte in flight keeps the widget
// busy between acknowledgements while bounding what waits on the way; the
// reader goes on once half of it has been consumed, so the widget still has
// work while the next output is on its way.
inline constexpr FlowMarks kStreamFlowMarks{1024 * 1024, 512 * 1024};

// Terminals: what waits on the way to the widget is what it still has to
// draw after a Ctrl+C, and the widget's speed in bytes differs widely with
// what it draws (a short line of `yes` costs nearly what a long one does)
// and with the machine's load. So at most what it draws in about a sixth
// of a second is in flight, and never more than the stream marks. The
// reader goes on while three quarters of that are still to draw: longer
// than an acknowledgement's usual round trip, so a fast flood keeps the
// widget busy. The floor is where a new flood starts; the
// window grows from there within a few round trips.
inline constexpr FlowMarks kTerminalFlowMarks{1024 * 1024, 768 * 1024, std::chrono::milliseconds(150), 32 * 1024};

class FlowGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FlowGate(FlowMarks marks = kStreamFlowMarks);
  FlowGate(const FlowGate&) = delete;
  FlowGate& operator=(const FlowGate&) = delete;

  // The reader's count of what it handed on to the page.
  void sent(std::uint64_t bytes) { sent(bytes, Clock::now()); }
  void sent(std::uint64_t bytes, Clock::time_point now);
  // The page's count of what it consumed. More than is outstanding only
  // empties the count (a confused or hostile page cannot open credit ahead).
  void acknowledge(std::uint64_t bytes) { acknowledge(bytes, Clock::now()); }
  void acknowledge(std::uint64_t bytes, Clock::time_point now);

  // Whether the reader may read now.
  bool open() const;
  // Waits while shut; returns once open or closed.
  void wait_open();
  // A polling reader's pause when a round moved nothing: `period`, cut
  // short when a shut gate opens.
  void idle(std::chrono::steady_clock::duration period);
  // Opens the gate for good: the stream is ending.
  void close();

  std::uint64_t outstanding() const;
  // The high mark in force (the fixed one, or the one that follows the page).
  std::uint64_t high_mark() const;
  bool closed() const;

 private:
  bool open_locked() const { return closed_ || !shut_; }
  std::uint64_t low_mark_locked() const;
  void measure_locked(std::uint64_t bytes, Clock::time_point now);

  const FlowMarks marks_;
  std::uint64_t high_ = 0;
  // The page's consumption since `sample_from_`; a long pause with nothing
  // outstanding (since `drained_at_`) is left out, so a prompt waiting for
  // the user does not count as a slow page.
  Clock::time_point sample_from_{};
  Clock::time_point drained_at_{};
  std::uint64_t sample_bytes_ = 0;
  double rate_ = 0;  // bytes a second, smoothed
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t outstanding_ = 0;
  bool shut_ = false;
  bool closed_ = false;
};

}  // namespace pelko_lib
