#pragma once
// Remote desktops by id (the first is 0, from a counter of their own): for
// each, the sending end of its relay's bounded input queue, the stop flag it
// shares with the relay, the flow gate of its output to the page, and the
// wake that ends the relay's wait when any of these has news. An entry outlives a relay that ended by itself
// until the page closes it. The table's lock is held for one insert, lookup
// or removal, never across a wait. Thread-safe.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"
#include "util/channel.h"
#include "util/flow_gate.h"

namespace pelko_lib::remote_desktop {

using InputChunk = std::vector<std::uint8_t>;

// Chunks waiting for the relay: enough for a burst of input events, small
// enough that a server which stops reading is noticed by the page.
inline constexpr std::size_t kInputQueueChunks = 256;

// Readable from a `notify` until the relay `drain`s it, so the relay waits
// on its session's socket and this together. fd() is -1 when no descriptor
// could be made; the relay then waits in short steps. Thread-safe.
class RelayWake {
 public:
  RelayWake();
  void notify();
  void drain();
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

struct DesktopEntry {
  Sender<InputChunk> input;
  std::shared_ptr<std::atomic<bool>> stop;
  // Output sent to the page and not yet acknowledged; the relay's gate.
  std::shared_ptr<FlowGate> flow;
  // Rung after each queued input, acknowledgement and stop.
  std::shared_ptr<RelayWake> wake;
};

// What a send needs: the queue and the wake to ring once it has queued.
struct DesktopInput {
  Sender<InputChunk> input;
  std::shared_ptr<RelayWake> wake;
};

class RemoteDesktopState {
 public:
  // A new id for a desktop about to be registered.
  std::uint32_t take_id() { return next_id_.fetch_add(1); }
  void insert(std::uint32_t id, DesktopEntry entry);
  // A sending end of the desktop's queue and its wake (nothing when no
  // such desktop).
  std::optional<DesktopInput> input_of(std::uint32_t id);
  // The page consumed `bytes` of the desktop's output; unknown ids: nothing.
  void acknowledge(std::uint32_t id, std::uint64_t bytes);
  // Removes the desktop and tells its relay to stop (its gate opens for
  // good, so a paused relay sees the stop at once); nothing when absent.
  void close(std::uint32_t id);
  // The same for every desktop (their page is gone).
  void close_all();

 private:
  static void stop(DesktopEntry& entry);

  std::mutex mutex_;
  std::map<std::uint32_t, DesktopEntry> sessions_;
  std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace pelko_lib::remote_desktop
