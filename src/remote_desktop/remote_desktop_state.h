#pragma once
// Remote-desktop relays by id and their own id counter.
#include <mutex>

namespace pelko_lib::remote_desktop {
class RemoteDesktopState {
 private:
  std::mutex mutex_;
};
}  // namespace pelko_lib::remote_desktop
