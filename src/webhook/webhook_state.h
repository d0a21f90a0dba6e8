#pragma once
// Webhook capture store and its listener; empty until capture starts.
#include <mutex>

namespace pelko_lib::webhook {
class WebhookState {
 private:
  std::mutex mutex_;
};
}  // namespace pelko_lib::webhook
