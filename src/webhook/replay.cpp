/*
 * Sends one rebuilt request to a local endpoint and collects the raw answer until the peer closes.
 * The target, method and body are checked before a socket is opened. A single deadline then covers
 * the whole exchange: each blocking step first asks for the time left and uses it as its own
 * limit, so slow steps share one budget. Failures come back as error results, and the replay flag
 * is freed on each of these ends.
 */
#include "webhook/replay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "platform/unique_fd.h"
#include "sessions/ssh_socket.h"
#include "util/encoding.h"
#include "webhook_http/replay_request.h"

namespace pelko_lib::webhook {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTimedOut = "Local replay timed out";
constexpr std::string_view kCannotConfigure = "Cannot configure local replay";

// Time left of the deadline, in whole milliseconds with a started one
// counted; nothing once it is used up.
class Deadline {
 public:
  Deadline() : start_(Clock::now()) {}
  std::optional<milliseconds> left() const {
    const auto remaining = kReplayDeadline - (Clock::now() - start_);
    if (remaining <= Clock::duration::zero()) return std::nullopt;
    // Rounding up keeps a positive remainder from becoming zero, which the socket time limits take
    // as no limit at all: 0.4 ms left gives 1 ms.
    return std::chrono::ceil<milliseconds>(remaining);
  }
  std::uint64_t elapsed_ms() const {
    return std::uint64_t(std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count());
  }

 private:
  Clock::time_point start_;
};

bool set_time_limit(int socket, int option, milliseconds limit) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Splits the limit into whole seconds and the rest: 2500 ms becomes 2 s and 500000 us.
  const timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
  return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A blocking connect could outlast the deadline, so the socket is non-blocking while poll waits
// for the result.
bool connect_within(int socket, const webhook_http::ReplayTarget& target, milliseconds limit) {
  if (!sessions::set_non_blocking(socket, true)) return false;
  int rc;
  do rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&target.address), target.address_length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd wait{socket, POLLOUT, 0};
    do rc = ::poll(&wait, 1, int(limit.count()));
    while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone doesn't mean success, since a refused connection also wakes poll; SO_ERROR
    // tells the two apart.
    if (rc != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  // Blocking mode must be back before the exchange, as the send and receive time limits have no
  // effect on a non-blocking socket.
  return sessions::set_non_blocking(socket, false);
}

Result<std::string> exchange(const webhook_http::ReplayTarget& target, std::string_view request,
                             const Deadline& deadline) {
  auto left = deadline.left();
  if (!left) return fail(std::string(kTimedOut));
  platform::UniqueFd socket(::socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !connect_within(socket.get(), target, *left)) return fail("Cannot connect to local endpoint");
  while (!request.empty()) {
    if (!(left = deadline.left())) return fail(std::string(kTimedOut));
    if (!set_time_limit(socket.get(), SO_SNDTIMEO, *left)) return fail(std::string(kCannotConfigure));
    ssize_t n;
    do n = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("Local replay write failed or timed out");
    if (n == 0) return fail("Local endpoint closed during replay");
    // A send may take only part of the request; the view shrinks to what is still unsent.
    request.remove_prefix(std::size_t(n));
  }
  std::string response;
  char bytes[kReplayReceiveBytes];
  for (;;) {
    if (!(left = deadline.left())) return fail(std::string(kTimedOut));
    if (!set_time_limit(socket.get(), SO_RCVTIMEO, *left)) return fail(std::string(kCannotConfigure));
    ssize_t n;
    do n = ::recv(socket.get(), bytes, sizeof bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("Local replay read failed or timed out");
    // The peer's close is the only successful end of the answer. One that keeps the connection
    // open runs into the time limit instead.
    if (n == 0) break;
    // Tested before appending, so the response never grows past the bound; exactly 1114112 bytes
    // still pass.
    if (response.size() + std::size_t(n) > kMaxReplayResponseBytes)
      return fail("Replay response exceeds 1 MiB + 64 KiB limit");
    response.append(bytes, std::size_t(n));
  }
  if (response.size() < 7 || !response.starts_with("HTTP/1."))
    return fail("Local endpoint returned an invalid HTTP/1 response");
  return response;
}

}  // namespace

std::optional<ReplayGuard> ReplayGuard::claim(std::shared_ptr<std::atomic<bool>> flag) {
  bool expected = false;
  // Test and set are one atomic step, so of two callers at once only one gets the guard.
  if (!flag->compare_exchange_strong(expected, true)) return std::nullopt;
  return ReplayGuard(std::move(flag));
}

ReplayGuard::~ReplayGuard() {
  // A moved-from guard holds a null pointer and leaves the flag to its new owner.
  if (flag_) flag_->store(false);
}

Result<ReplayResult> replay_capture(ReplayJob job) {
  // Freed when this returns, before the caller hands the answer on.
  const ReplayGuard guard = std::move(job.guard);
  auto target = webhook_http::parse_replay_target(job.target);
  if (!target) return fail(target.error());
  if (auto checked = webhook_http::check_replay_method_and_body(job.method, job.body); !checked)
    return fail(checked.error());
  auto request = webhook_http::build_replay_request(*target, job.method, job.headers, job.body);
  if (!request) return fail(request.error());
  // The clock starts here, so the checks and the building of the request don't use up the
  // deadline.
  const Deadline deadline;
  auto response = exchange(*target, *request, deadline);
  if (!response) return fail(response.error());
  ReplayResult result;
  result.response_base64 = base64_encode(*response);
  // Counts the raw bytes, not the longer base64 text.
  result.size_bytes = response->size();
  result.duration_ms = deadline.elapsed_ms();
  return result;
}

}  // namespace pelko_lib::webhook
