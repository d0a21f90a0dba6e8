#include "webhook/capture_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "forwarding/socket_pump.h"
#include "platform/fd_budget.h"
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

// Best effort and never waiting: an answer is a few dozen bytes on a socket
// that has sent nothing yet, so it fits at once; a peer that made it not
// fit loses it. A failure changes nothing for the capture.
void answer(int socket, std::string_view bytes) {
  (void)::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A refusal can come while the client is still sending: closing with its
// bytes unread would reset the connection and lose the answer. The sending
// side is ended and what still arrives is read and dropped until the client
// closes, for at most the drain limit, alongside the other connections.
struct Draining {
  UniqueFd socket;
  Clock::time_point until;
};

// Reads and drops what is there; false once the peer closed or failed.
bool drain_step(const Draining& d) {
  char sink[kReceiveBytes];
  for (;;) {
    const ssize_t n = ::recv(d.socket.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

enum class Outcome { Open, Closed, Refused };

// One step of one connection: still open, finished (the caller closes it),
// or refused (answered; the caller drains it).
Outcome webhook_handle_request(const StopSignal& stop, LockedCaptureStore& captures, CaptureConnection& c) {
  if (Clock::now() - c.started >= kRequestTimeLimit || stop.is_set()) return Outcome::Closed;
  char bytes[kReceiveBytes];
  ssize_t n;
  do n = ::recv(c.socket.get(), bytes, sizeof bytes, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Open;
  if (n <= 0) return Outcome::Closed;
  // A body past the first receives gets the whole bound at once: growing by
  // doubling would copy it again and again into fresh pages, and page faults
  // are what a large body costs here.
  if (c.buffer.size() >= kReceiveBytes * 2 && c.buffer.capacity() < kMaxReceivedBytes)
    c.buffer.reserve(kMaxReceivedBytes + kReceiveBytes);
  c.buffer.append(bytes, std::size_t(n));
  if (c.buffer.size() > kMaxReceivedBytes) {
    answer(c.socket.get(), kRefusedAnswer);
    return Outcome::Refused;
  }
  auto parsed = webhook_http::parse_capture(c.buffer);
  if (std::holds_alternative<webhook_http::Incomplete>(parsed)) return Outcome::Open;
  if (std::holds_alternative<webhook_http::Refused>(parsed)) {
    answer(c.socket.get(), kRefusedAnswer);
    return Outcome::Refused;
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
  return Outcome::Closed;
}

// The connection to close when all places are taken: the one that has
// received the fewest bytes for the time it has been open. One receive's
// worth counts as already received, so a sender that has only just
// connected is never taken for a stalled one. A sender that has sent nothing
// yet is passed over for its first second while any other can be taken:
// stalled senders that reconnect as soon as they are closed are always
// younger than a real sender a loaded machine is slow to hear from, and the
// rate alone would close the real one.
constexpr auto kUnheardGrace = std::chrono::seconds(1);

std::size_t slowest(const std::vector<CaptureConnection>& open, Clock::time_point now) {
  std::size_t pick = 0;
  double lowest = 0;
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (pass == 0 && open[i].buffer.empty() && now - open[i].started < kUnheardGrace) continue;
      const double age = std::chrono::duration<double>(now - open[i].started).count() + 1e-6;
      const double rate = double(open[i].buffer.size() + kReceiveBytes) / age;
      if (!found || rate < lowest) {
        pick = i;
        lowest = rate;
        found = true;
      }
    }
  }
  return pick;
}

// Milliseconds until the nearest connection deadline, for the wait; the
// safety net bounds it when nothing else can wake the thread.
int wait_limit_ms(const std::vector<CaptureConnection>& open, const std::vector<Draining>& draining, bool can_wake) {
  auto limit = can_wake ? std::chrono::milliseconds(-1) : forwarding::kIdleWaitLimit;
  const auto now = Clock::now();
  auto nearer = [&](Clock::time_point deadline) {
    auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(0));
    if (limit.count() < 0 || left < limit) limit = left;
  };
  for (const auto& c : open) nearer(c.started + kRequestTimeLimit);
  for (const auto& d : draining) nearer(d.until);
  return int(limit.count());
}

}  // namespace

void webhook_accept_loop(UniqueFd listener, forwarding::StopSignalPtr stop,
                         std::shared_ptr<LockedCaptureStore> captures) {
  std::vector<CaptureConnection> open;
  std::vector<Draining> draining;
  std::vector<pollfd> waits;
  while (!stop->is_set()) {
    waits.assign({{listener.get(), POLLIN, 0}, {stop->fd(), POLLIN, 0}});
    for (const auto& c : open) waits.push_back({c.socket.get(), POLLIN, 0});
    for (const auto& d : draining) waits.push_back({d.socket.get(), POLLIN, 0});
    if (::poll(waits.data(), waits.size(), wait_limit_ms(open, draining, stop->fd() >= 0)) < 0 && errno != EINTR)
      continue;
    if (stop->is_set()) break;

    std::vector<bool> due(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) due[i] = waits[i + 2].revents != 0;
    std::vector<bool> drain_due(draining.size());
    for (std::size_t i = 0; i < draining.size(); ++i) drain_due[i] = waits[i + 2 + open.size()].revents != 0;
    if (waits[0].revents) {
      UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      // The descriptors kept for the rest of the program are never a sender's.
      if (socket && !platform::client_fd_allowed(socket.get())) socket.reset();
      if (socket) {
        const auto now = Clock::now();
        // All places taken: the slowest sender makes room, so senders that
        // stall cannot keep a real one out.
        if (open.size() >= kMaxOpenConnections) {
          const std::size_t victim = slowest(open, now);
          open.erase(open.begin() + std::ptrdiff_t(victim));
          due.erase(due.begin() + std::ptrdiff_t(victim));
        }
        CaptureConnection c;
        c.started = now;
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
    auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const bool step = due[i] || now - open[i].started >= kRequestTimeLimit;
      if (step) {
        const Outcome o = webhook_handle_request(*stop, *captures, open[i]);
        if (o == Outcome::Refused) {
          (void)::shutdown(open[i].socket.get(), SHUT_WR);
          draining.push_back(Draining{std::move(open[i].socket), Clock::now() + kRefusalDrainLimit});
          drain_due.push_back(true);
        }
        if (o != Outcome::Open) continue;
      }
      if (kept != i) open[kept] = std::move(open[i]);
      ++kept;
    }
    open.resize(kept);
    // Refused senders are drained for a moment; the oldest goes first when
    // more wait than there are places.
    now = Clock::now();
    kept = 0;
    const std::size_t excess = draining.size() > kMaxOpenConnections ? draining.size() - kMaxOpenConnections : 0;
    for (std::size_t i = 0; i < draining.size(); ++i) {
      if (i < excess || now >= draining[i].until || (drain_due[i] && !drain_step(draining[i]))) continue;
      if (kept != i) draining[kept] = std::move(draining[i]);
      ++kept;
    }
    draining.resize(kept);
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
