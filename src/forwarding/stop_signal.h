#pragma once
// The stop flag of one relay, shared by its registry entry and its thread:
// an atomic flag plus a descriptor that becomes readable once it is set, so
// a relay waiting on its sockets wakes at once. Thread-safe; `set` never
// blocks.
#include <atomic>
#include <memory>

#include "platform/unique_fd.h"

namespace pelko_lib::forwarding {

class StopSignal {
 public:
  StopSignal();
  void set();
  bool is_set() const { return stopped_.load(std::memory_order_relaxed); }
  // Readable (POLLIN) once set; -1 when no descriptor could be made, and
  // waiters then look at the flag between bounded waits.
  int fd() const { return wake_.get(); }

 private:
  std::atomic<bool> stopped_{false};
  platform::UniqueFd wake_;
};
using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace pelko_lib::forwarding
