/*
 * Pairs an atomic flag with a non-blocking eventfd: setting stores the flag, then adds one to the
 * counter, making the descriptor readable.
 */
#include "forwarding/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pelko_lib::forwarding {

StopSignal::StopSignal() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::set() {
  stopped_.store(true, std::memory_order_relaxed);
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // never read: stays readable
  }
}

}  // namespace pelko_lib::forwarding
