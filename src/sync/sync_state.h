#pragma once
// Sync key material, loaded on first use.
#include <mutex>

namespace pelko_lib::sync {
class SyncState {
 private:
  std::mutex mutex_;
};
}  // namespace pelko_lib::sync
