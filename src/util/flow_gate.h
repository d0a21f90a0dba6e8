#pragma once
// Flow control of one output stream to the page (a terminal session, a
// command run): the bytes its reader has sent and the page has not yet
// acknowledged. Above the high mark the gate shuts and the reader stops
// reading its source (pty, channel, socket, pipe), so the source's own flow
// control slows the producer; once acknowledgements bring the count below
// the low mark the gate opens again and wakes the reader. A closed gate is
// open for good, so a reader that is told to stop is never left waiting.
// Thread-safe; no member calls out while holding the gate's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelko_lib {

struct FlowMarks {
  std::uint64_t high_bytes;
  std::uint64_t low_bytes;
};

// Terminals and command runs: about a megabyte in flight keeps the widget
// busy between acknowledgements while bounding what waits on the way; the
// reader goes on once half of it has been consumed, so the widget still has
// work while the next output is on its way.
inline constexpr FlowMarks kStreamFlowMarks{1024 * 1024, 512 * 1024};

class FlowGate {
 public:
  explicit FlowGate(FlowMarks marks = kStreamFlowMarks) : marks_(marks) {}
  FlowGate(const FlowGate&) = delete;
  FlowGate& operator=(const FlowGate&) = delete;

  // The reader's count of what it handed on to the page.
  void sent(std::uint64_t bytes);
  // The page's count of what it consumed. More than is outstanding only
  // empties the count (a confused or hostile page cannot open credit ahead).
  void acknowledge(std::uint64_t bytes);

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
  bool closed() const;

 private:
  bool open_locked() const { return closed_ || !shut_; }

  const FlowMarks marks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t outstanding_ = 0;
  bool shut_ = false;
  bool closed_ = false;
};

}  // namespace pelko_lib
