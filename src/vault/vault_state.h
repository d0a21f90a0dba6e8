#pragma once
// The vault key while unlocked, the change generation and a pending
// biometric prompt. Starts locked.
#include <mutex>

namespace pelko_lib::vault {
class VaultState {
 private:
  std::mutex mutex_;
};
}  // namespace pelko_lib::vault
