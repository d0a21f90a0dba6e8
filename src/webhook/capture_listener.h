#pragma once
// The capture listener: one thread serving every connection of the capture
// port, one HTTP/1.x request per connection, answered with an empty 204 (or
// 400 when malformed) and closed. It waits on its sockets, the stop signal
// and the nearest connection deadline instead of polling on a timer; the
// limits are those of a fixed cycle: one accept and at most 8 KiB per
// connection per pass, 16 connections, 10 s per request from its accept.
// With all 16 taken a new sender takes the place of the slowest one, and no
// sender ever makes the thread wait: answers never block, and a refused
// sender is drained beside the others.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "forwarding/stop_signal.h"
#include "platform/unique_fd.h"
#include "webhook/capture_store.h"

namespace pelko_lib::webhook {

inline constexpr std::size_t kMaxOpenConnections = 16;
inline constexpr std::size_t kReceiveBytes = 8192;
inline constexpr std::chrono::seconds kRequestTimeLimit{10};
inline constexpr std::size_t kMaxReceivedBytes = 1114112;
// How long a refused connection is read and dropped before it is closed.
inline constexpr std::chrono::milliseconds kRefusalDrainLimit{250};

inline constexpr std::string_view kAcceptedAnswer =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The body of the thread "webhook-capture": serves `listener` (non-blocking,
// on 127.0.0.1) until `stop` is set, then closes every open connection
// without an answer and the listener. Takes only the store's lock, never
// while receiving or sending.
void webhook_accept_loop(platform::UniqueFd listener, forwarding::StopSignalPtr stop,
                         std::shared_ptr<LockedCaptureStore> captures);

}  // namespace pelko_lib::webhook
