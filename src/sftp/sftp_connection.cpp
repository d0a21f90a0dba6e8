#include "sftp/sftp_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "sftp/sftp_error.h"

namespace pelko_lib::sftp {
namespace {

// How long the release of a connection may wait for the server's answers
// (channel close): it runs on whichever thread lets go last.
constexpr std::chrono::milliseconds kReleaseLimit{1000};

// The longest a work waiting for its answer watches the socket before it
// looks again. A library call that returns as soon as its own packet is in
// may leave later whole packets unread in the library's buffer, where no
// socket readiness shows them; this bounds the wait such a packet can cause.
constexpr int kWatchSliceMs = 50;

// Failures after which the session is still in step with the server: an
// SFTP status, and the library's refusals that send nothing.
bool leaves_session_usable(int code) {
  switch (code) {
    case LIBSSH2_ERROR_SFTP_PROTOCOL:
    case LIBSSH2_ERROR_BUFFER_TOO_SMALL:
    case LIBSSH2_ERROR_INVAL:
    case LIBSSH2_ERROR_NONE:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::shared_ptr<SftpConnection>> SftpConnection::open(sessions::SshSessionPtr session) {
  auto lock = session->lock();
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(session->raw());
  if (!sftp) {
    std::string text = "sftp: " + sftp_error_text(session->raw(), nullptr);
    lock.unlock();
    return fail(std::move(text));
  }
  lock.unlock();
  return std::shared_ptr<SftpConnection>(new SftpConnection(std::move(session), sftp));
}

SftpConnection::SftpConnection(sessions::SshSessionPtr session, LIBSSH2_SFTP* sftp)
    : session_(std::move(session)), sftp_(sftp), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SftpConnection::~SftpConnection() {
  auto lock = session_->lock();
  libssh2_session_set_timeout(session_->raw(), long(kReleaseLimit.count()));
  for (LIBSSH2_SFTP* pooled : pooled_) libssh2_sftp_shutdown(pooled);
  libssh2_sftp_shutdown(sftp_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // The session (and its socket) goes with the last reference, without an
  // SSH disconnect message.
}

Result<SftpWork> SftpConnection::begin() {
  auto lock = session_->lock();
  if (broken_flag_.load()) return fail(broken_text_);
  return SftpWork(this, std::move(lock), sftp_, false);
}

Result<SftpWork> SftpConnection::begin_shared() {
  auto lock = session_->lock();
  for (;;) {
    if (broken_flag_.load()) return fail(broken_text_);
    if (!free_.empty()) {
      LIBSSH2_SFTP* channel = free_.back();
      free_.pop_back();
      lock.unlock();
      return SftpWork(this, std::move(lock), channel, true);
    }
    if (!pool_full_ && pooled_.size() < kSharedChannels) {
      // Opened in blocking mode under the lock, like any ordinary call.
      LIBSSH2_SFTP* channel = libssh2_sftp_init(session_->raw());
      wake_ready_waiters();
      if (channel) {
        pooled_.push_back(channel);
        lock.unlock();
        return SftpWork(this, std::move(lock), channel, true);
      }
      // A server that allows no more channels: the pool stays as it is,
      // and with none at all the work is an ordinary one.
      pool_full_ = true;
      if (pooled_.empty()) return SftpWork(this, std::move(lock), sftp_, false);
      continue;
    }
    freed_.wait(lock);
  }
}

void SftpConnection::give_back(LIBSSH2_SFTP* channel) {
  free_.push_back(channel);
  freed_.notify_one();
}

void SftpConnection::wake_ready_waiters() {
  if (waiting_.load() == 0) return;
  std::lock_guard guard(wait_mutex_);
  bool any = false, watcher = false;
  for (Waiter* w : waiters_) {
    if (w->ready) continue;
    // Its answer in the library's queue, or room to send that it waited for.
    if (libssh2_poll_channel_read(w->channel, 0) > 0 || libssh2_channel_window_write(w->channel) > w->window) {
      w->ready = true;
      any = true;
    }
  }
  if (!any) return;
  for (Waiter* w : waiters_) watcher = watcher || (w->ready && w == watcher_);
  woken_.notify_all();
  if (watcher) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool SftpConnection::wait_for_answer(Waiter& waiter, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(wait_mutex_);
  auto leave = [&](bool in_time) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    waiting_.fetch_sub(1);
    return in_time;
  };
  for (;;) {
    if (waiter.ready) return leave(true);
    const auto now = Clock::now();
    if (now >= deadline) return leave(false);
    if (!watcher_) {
      watcher_ = &waiter;
      lock.unlock();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[2] = {{session_->socket(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      (void)::poll(fds, 2, int(std::min<long long>(left, kWatchSliceMs)));
      std::uint64_t count;
      if (fds[1].revents & POLLIN) (void)!::read(wake_fd_, &count, sizeof count);
      lock.lock();
      watcher_ = nullptr;
      woken_.notify_all();  // another waiter takes the watch over
      return leave(true);   // whatever woke it, the call is tried again
    }
    woken_.wait_until(lock, deadline);
  }
}

SftpWork::SftpWork(SftpWork&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      lock_(std::move(other.lock_)),
      sftp_(other.sftp_),
      shared_(other.shared_),
      last_code_(other.last_code_),
      last_status_(other.last_status_),
      last_text_(std::move(other.last_text_)) {}

SftpWork::~SftpWork() {
  if (!connection_) return;
  if (!shared_) {
    // An ordinary work's calls may have read others' answers.
    if (lock_.owns_lock()) connection_->wake_ready_waiters();
    return;
  }
  lock_.lock();
  connection_->give_back(sftp_);
}

void SftpWork::run(Outcome (*attempt)(void*), void* context) {
  if (!shared_) {
    if (attempt(context) == Outcome::Failed) keep_failure();
    return;
  }
  using Clock = std::chrono::steady_clock;
  LIBSSH2_SESSION* raw = session();
  lock_.lock();
  const long limit = libssh2_session_get_timeout(raw);
  auto deadline = limit > 0 ? Clock::now() + std::chrono::milliseconds(limit) : Clock::time_point::max();
  // The call limit is the server's time: a wait for the lock behind an
  // ordinary work (a long transfer) does not count.
  auto relock = [&] {
    const auto asked = Clock::now();
    lock_.lock();
    if (deadline != Clock::time_point::max()) deadline += Clock::now() - asked;
  };
  for (;;) {
    libssh2_session_set_blocking(raw, 0);
    const Outcome outcome = attempt(context);
    libssh2_session_set_blocking(raw, 1);
    connection_->wake_ready_waiters();
    if (outcome != Outcome::Again) {
      if (outcome == Outcome::Failed) keep_failure();
      lock_.unlock();
      return;
    }
    const int directions = libssh2_session_block_directions(raw);
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
      // Part of a packet is still to go out, and no other call may send
      // before it has: the lock stays until the socket takes the rest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{connection_->session_->socket(), short(POLLOUT | POLLIN), 0};
      if (left <= 0 || ::poll(&fd, 1, int(std::min<long long>(left, 1 << 30))) == 0) break;
      continue;
    }
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp_);
    SftpConnection::Waiter waiter{channel, std::uint32_t(libssh2_channel_window_write(channel))};
    {
      std::lock_guard guard(connection_->wait_mutex_);
      connection_->waiters_.push_back(&waiter);
      connection_->waiting_.fetch_add(1);
    }
    lock_.unlock();
    const bool in_time = connection_->wait_for_answer(waiter, deadline);
    relock();
    if (!in_time) break;
  }
  // The call limit passed with the request half done: the connection can no
  // longer be trusted to be in step with the server.
  last_code_ = LIBSSH2_ERROR_TIMEOUT;
  last_status_ = 0;
  last_text_ = "[" + std::to_string(LIBSSH2_ERROR_TIMEOUT) + "] Timed out waiting for the server's answer";
  break_connection(last_text_);
  lock_.unlock();
}

void SftpWork::keep_failure() {
  LIBSSH2_SESSION* raw = session();
  last_code_ = libssh2_session_last_errno(raw);
  last_status_ = libssh2_sftp_last_error(sftp_);
  last_text_ = sftp_error_text(raw, sftp_);
}

void SftpWork::break_connection(std::string text) {
  if (connection_->broken_flag_.load()) return;
  connection_->broken_text_ = std::move(text);
  connection_->broken_flag_.store(true);
  // Everything still queued on the socket fails at once from now on,
  // instead of each waiting out the call limit.
  ::shutdown(connection_->session_->socket(), SHUT_RDWR);
  connection_->freed_.notify_all();
}

std::string SftpWork::failure() {
  if (!leaves_session_usable(last_code_)) {
    std::unique_lock<std::mutex> held;
    if (shared_) held = connection_->session_->lock();
    break_connection(last_text_);
  }
  return last_text_;
}

std::string SftpWork::break_with(std::string text) {
  last_code_ = LIBSSH2_ERROR_SOCKET_DISCONNECT;
  last_status_ = 0;
  last_text_ = std::move(text);
  std::unique_lock<std::mutex> held;
  if (shared_) held = connection_->session_->lock();
  break_connection(last_text_);
  return last_text_;
}

SftpHandle::~SftpHandle() {
  if (handle_) work_->call([&] { return libssh2_sftp_close_handle(handle_); });
}

Result<void> SftpHandle::close() {
  LIBSSH2_SFTP_HANDLE* handle = std::exchange(handle_, nullptr);
  if (handle && work_->call([&] { return libssh2_sftp_close_handle(handle); }) != 0) return fail(work_->failure());
  return {};
}

Result<std::string_view> remote_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail("[" + std::to_string(LIBSSH2_ERROR_INVAL) + "] path provided contains a 0 byte");
  // libssh2 sends each request in one write and takes a shorter one for a
  // broken connection; refused here, the connection is never touched.
  if (path.size() > kMaxRemotePathBytes)
    return fail("Remote path is too long: " + std::to_string(path.size()) + " bytes, at most " +
                std::to_string(kMaxRemotePathBytes) + " fit an SFTP request");
  return path;
}

}  // namespace pelko_lib::sftp
