#include "webhook/capture_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "forwarding/socket_pump.h"
#include "sessions/ssh_socket.h"
#include "webhook/webhook_state.h"

namespace pelko_lib::webhook {
namespace {

using Clock = std::chrono::steady_clock;
using forwarding::StopSignal;
using platform::UniqueFd;

struct CaptureConnection {
  std::string buffer;
  Clock::time_point started;
  UniqueFd socket;
  std::uint64_t timestamp = 0;
  std::uint64_t epoch = 0;
};

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

// Best effort: a peer that does not read delays the thread by at most the
// send limit; a failure changes nothing for the capture.
void answer(int socket, std::string_view bytes) {
  (void)sessions::set_non_blocking(socket, false);
  const timeval limit{0, std::chrono::microseconds(kAnswerSendLimit).count()};
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)forwarding::socket_write_all(socket, bytes);
}

// A refusal can come while the client is still sending: closing with its
// bytes unread would reset the connection and lose the answer. The sending
// side is ended and what still arrives is read and dropped until the client
// closes, for at most the drain limit.
void answer_and_drain(int socket, std::string_view bytes) {
  answer(socket, bytes);
  (void)::shutdown(socket, SHUT_WR);
  const timeval wait{0, std::chrono::microseconds(kAnswerSendLimit).count()};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto until = Clock::now() + kRefusalDrainLimit;
  char sink[kReceiveBytes];
  while (Clock::now() < until) {
    ssize_t n = ::recv(socket, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// One step of one connection; false when it is finished (the caller closes it).
bool webhook_handle_request(const StopSignal& stop, LockedCaptureStore& captures, CaptureConnection& c) {
  if (Clock::now() - c.started >= kRequestTimeLimit || stop.is_set()) return false;
  char bytes[kReceiveBytes];
  ssize_t n;
  do n = ::recv(c.socket.get(), bytes, sizeof bytes, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  // A body past the first receives gets the whole bound at once: growing by
  // doubling would copy it again and again into fresh pages, and page faults
  // are what a large body costs here.
  if (c.buffer.size() >= kReceiveBytes * 2 && c.buffer.capacity() < kMaxReceivedBytes)
    c.buffer.reserve(kMaxReceivedBytes + kReceiveBytes);
  c.buffer.append(bytes, std::size_t(n));
  if (c.buffer.size() > kMaxReceivedBytes) {
    answer_and_drain(c.socket.get(), kRefusedAnswer);
    return false;
  }
  auto parsed = webhook_http::parse_capture(c.buffer);
  if (std::holds_alternative<webhook_http::Incomplete>(parsed)) return true;
  if (std::holds_alternative<webhook_http::Refused>(parsed)) {
    answer_and_drain(c.socket.get(), kRefusedAnswer);
    return false;
  }
  {
    std::lock_guard lock(captures.mutex);
    if (captures.store.epoch == c.epoch && !stop.is_set()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.started);
      captures.store.store_capture(std::move(std::get<CapturedRequest>(parsed)), c.timestamp,
                                   std::uint64_t(elapsed.count()));
    }
  }
  answer(c.socket.get(), kAcceptedAnswer);
  return false;
}

// Milliseconds until the nearest connection deadline, for the wait; the
// safety net bounds it when nothing else can wake the thread.
int wait_limit_ms(const std::vector<CaptureConnection>& open, bool can_wake) {
  auto limit = can_wake ? std::chrono::milliseconds(-1) : forwarding::kIdleWaitLimit;
  const auto now = Clock::now();
  for (const auto& c : open) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c.started + kRequestTimeLimit - now);
    left = std::max(left, std::chrono::milliseconds(0));
    if (limit.count() < 0 || left < limit) limit = left;
  }
  return int(limit.count());
}

}  // namespace

void webhook_accept_loop(UniqueFd listener, forwarding::StopSignalPtr stop,
                         std::shared_ptr<LockedCaptureStore> captures) {
  std::vector<CaptureConnection> open;
  std::vector<pollfd> waits;
  while (!stop->is_set()) {
    waits.assign({{listener.get(), POLLIN, 0}, {stop->fd(), POLLIN, 0}});
    for (const auto& c : open) waits.push_back({c.socket.get(), POLLIN, 0});
    if (::poll(waits.data(), waits.size(), wait_limit_ms(open, stop->fd() >= 0)) < 0 && errno != EINTR) continue;
    if (stop->is_set()) break;

    std::vector<bool> due(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) due[i] = waits[i + 2].revents != 0;
    if (waits[0].revents) {
      UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (socket && open.size() < kMaxOpenConnections) {
        CaptureConnection c;
        c.started = Clock::now();
        c.timestamp = wall_clock_ms();
        {
          std::lock_guard lock(captures->mutex);
          c.epoch = captures->store.epoch;
        }
        c.socket = std::move(socket);
        open.push_back(std::move(c));
        due.push_back(true);  // stepped in the pass that accepted it
      }
    }
    // A connection with nothing to read is stepped only once its time is up.
    const auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const bool step = due[i] || now - open[i].started >= kRequestTimeLimit;
      if (step && !webhook_handle_request(*stop, *captures, open[i])) continue;
      if (kept != i) open[kept] = std::move(open[i]);
      ++kept;
    }
    open.resize(kept);
  }
}

WebhookState::~WebhookState() {
  std::lock_guard lock(listener_mutex);
  if (listener) stop_listener(*listener);
}

void stop_listener(CaptureListener& listener) {
  listener.stop->set();
  if (listener.thread.joinable()) listener.thread.join();
}

}  // namespace pelko_lib::webhook
