#pragma once
// Webhook capture: the capture store (its own lock), the flag that admits one
// replay at a time in the process, and the running listener (a second lock).
// No path holds both locks; the listener thread only takes the store's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "forwarding/stop_signal.h"
#include "webhook/capture_store.h"

namespace pelko_lib::webhook {

struct CaptureListener {
  forwarding::StopSignalPtr stop;
  std::thread thread;
  std::uint16_t port = 0;
};

class WebhookState {
 public:
  WebhookState() = default;
  // Stops a listener still running at the end of the process.
  ~WebhookState();
  WebhookState(const WebhookState&) = delete;
  WebhookState& operator=(const WebhookState&) = delete;

  const std::shared_ptr<LockedCaptureStore> captures = std::make_shared<LockedCaptureStore>();
  const std::shared_ptr<std::atomic<bool>> replay_running = std::make_shared<std::atomic<bool>>(false);

  std::mutex listener_mutex;
  std::optional<CaptureListener> listener;  // guarded by listener_mutex
};

// Sets the listener's stop signal and waits for its thread to end.
void stop_listener(CaptureListener& listener);

}  // namespace pelko_lib::webhook
