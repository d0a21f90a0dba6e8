#pragma once
// One SFTP connection: an SSH session of its own with an SFTP channel on it.
// libssh2 is not thread-safe per session, so all remote work on a connection
// runs under its one lock: `SftpWork` holds it for as long as it lives, and
// every libssh2 call on the connection (and every `SftpHandle`) is made and
// dropped inside one work. The cancelled-transfer token is the only member
// touched without the lock.
//
// Folder sync's many small requests go the shared way instead (`begin_shared`):
// each work gets an SFTP channel of its own from a small pool on the same
// session, and holds the lock only for each library call, made without
// blocking. A call that has sent its request and waits for the answer lets
// the lock go, so the requests of several works are on the wire at once (one
// channel carries one request of a kind at a time in libssh2). Every call,
// whichever way, is made through `SftpWork::call`.
//
// A transport failure (socket error, disconnect, time-out) leaves libssh2's
// request state half-way, so the next request could pick up the answer of
// the failed one: the work marks the connection broken and shuts its socket
// down, and every later work on it fails at once with that failure's text.
//
//   auto work = connection->begin();
//   if (!work) return fail(work.error());
//   auto attrs = stat_path(*work, path, Follow::Links);
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <chrono>

#include "sessions/ssh_session.h"
#include "util/result.h"

namespace pelko_lib::sftp {

class SftpWork;

class SftpConnection {
 public:
  // Opens the SFTP channel on an authenticated session (which it then owns).
  // Failure: "sftp: {library failure text}", and the session is released.
  static Result<std::shared_ptr<SftpConnection>> open(sessions::SshSessionPtr session);
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  // Takes the connection lock (waiting behind any other work), or fails at
  // once with the failure that broke the connection.
  Result<SftpWork> begin();
  // A work on a pooled channel of its own, the lock taken call by call
  // (waiting for a free channel when all are in use). Where the server
  // refuses another channel, an ordinary `begin`.
  Result<SftpWork> begin_shared();

  // At most this many pooled channels (each costs one SFTP server process
  // on the host, and a server allows about ten channels a connection).
  static constexpr std::size_t kSharedChannels = 8;

  // The last token given to `sftp_cancel`; 0 cancels nothing.
  std::atomic<std::uint64_t>& cancelled_token() { return cancelled_token_; }
  // True once a transport failure broke it (readable without the lock).
  bool broken() const { return broken_flag_.load(); }

 private:
  friend class SftpWork;
  SftpConnection(sessions::SshSessionPtr session, LIBSSH2_SFTP* sftp);

  // One work waiting for its answer while others use the session.
  struct Waiter {
    LIBSSH2_CHANNEL* channel;
    std::uint32_t window;  // what the server let us send when it began to wait
    bool ready = false;
  };
  // With the session's lock held, after library calls that may have read
  // other channels' answers off the socket: wakes the works whose answers
  // (or send room) arrived.
  void wake_ready_waiters();
  // Without the session's lock: until `waiter` is ready, the socket has
  // something to read, or `deadline` passes (false then). One waiter at a
  // time watches the socket; the others wait to be woken.
  bool wait_for_answer(Waiter& waiter, std::chrono::steady_clock::time_point deadline);
  void give_back(LIBSSH2_SFTP* channel);

  sessions::SshSessionPtr session_;
  LIBSSH2_SFTP* sftp_;
  // Guarded by the session's lock.
  std::string broken_text_;
  std::vector<LIBSSH2_SFTP*> pooled_;  // every pooled channel opened
  std::vector<LIBSSH2_SFTP*> free_;    // those not in a work
  bool pool_full_ = false;             // the server refused another
  std::condition_variable freed_;
  // Guarded by `wait_mutex_`.
  std::mutex wait_mutex_;
  std::condition_variable woken_;
  std::vector<Waiter*> waiters_;
  Waiter* watcher_ = nullptr;  // the one watching the socket
  std::atomic<std::size_t> waiting_{0};
  int wake_fd_ = -1;  // eventfd: interrupts the watcher's poll
  std::atomic<bool> broken_flag_{false};
  std::atomic<std::uint64_t> cancelled_token_{0};
};

// The connection's lock and the calls made under it. Movable, not copyable.
class SftpWork {
 public:
  SftpWork(SftpWork&& other) noexcept;
  SftpWork& operator=(SftpWork&&) = delete;
  ~SftpWork();

  LIBSSH2_SFTP* sftp() const { return sftp_; }
  LIBSSH2_SESSION* session() const { return connection_->session_->raw(); }
  SftpConnection& connection() const { return *connection_; }

  // Makes one libssh2 call on this work's channel (or a handle opened on
  // it): `f` returns a code (negative for a failure) or a pointer (null for
  // a failure). A call that would block is made again, with the same
  // arguments, until it is done; what it failed with is kept for `failure`.
  template <class F>
  std::invoke_result_t<F&> call(F&& f) {
    using R = std::invoke_result_t<F&>;
    R r{};
    auto attempt = [&]() -> Outcome {
      r = f();
      if constexpr (std::is_pointer_v<R>) {
        if (r) return Outcome::Done;
        return libssh2_session_last_errno(session()) == LIBSSH2_ERROR_EAGAIN ? Outcome::Again : Outcome::Failed;
      } else {
        if (r == LIBSSH2_ERROR_EAGAIN) return Outcome::Again;
        return r < 0 ? Outcome::Failed : Outcome::Done;
      }
    };
    run([](void* a) { return (*static_cast<decltype(attempt)*>(a))(); }, &attempt);
    return r;
  }

  // Runs `f` with this work's calls made as an ordinary work's are: the
  // lock held throughout, the library blocking. On a pooled channel the
  // other works' requests wait meanwhile. A copy of many requests (an
  // upload's data) goes this way: libssh2's pipelined write, interleaved
  // call by call with other channels' calls, was seen to put bytes twice.
  template <class F>
  auto exclusively(F&& f) {
    if (!shared_) return f();
    lock_.lock();
    shared_ = false;
    struct Restore {
      SftpWork* work;
      ~Restore() {
        work->shared_ = true;
        work->connection_->wake_ready_waiters();
        work->lock_.unlock();
      }
    } restore{this};
    return f();
  }

  // The one-line text of the call that just failed ("[SFTP(n)] ..." or
  // "[n] ..."). A transport failure breaks the connection.
  std::string failure();
  // Breaks the connection with `text` (a channel found out of step with the
  // server, which only a new connection mends) and gives the text back.
  std::string break_with(std::string text);
  // The library's code and the SFTP status of the call that just failed.
  int last_code() const { return last_code_; }
  unsigned long last_status() const { return last_status_; }
  bool broken() const { return connection_->broken_flag_.load(); }
  // True for a work on a pooled channel that holds the lock call by call.
  bool shared() const { return shared_; }

 private:
  friend class SftpConnection;
  enum class Outcome { Done, Again, Failed };
  SftpWork(SftpConnection* connection, std::unique_lock<std::mutex> lock, LIBSSH2_SFTP* sftp, bool shared)
      : connection_(connection), lock_(std::move(lock)), sftp_(sftp), shared_(shared) {}
  void run(Outcome (*attempt)(void*), void* context);
  void keep_failure();
  void break_connection(std::string text);
  SftpConnection* connection_;
  std::unique_lock<std::mutex> lock_;  // held throughout unless shared
  LIBSSH2_SFTP* sftp_;
  bool shared_;
  int last_code_ = 0;
  unsigned long last_status_ = 0;
  std::string last_text_;
};

// An open remote file or folder, closed (answer ignored) when it goes unless
// closed before with `close`. Lives inside the work that opened it.
class SftpHandle {
 public:
  SftpHandle(SftpWork& work, LIBSSH2_SFTP_HANDLE* handle) : work_(&work), handle_(handle) {}
  SftpHandle(SftpHandle&& other) noexcept : work_(other.work_), handle_(std::exchange(other.handle_, nullptr)) {}
  SftpHandle& operator=(SftpHandle&&) = delete;
  ~SftpHandle();

  LIBSSH2_SFTP_HANDLE* raw() const { return handle_; }
  // Closes with the server's answer checked.
  Result<void> close();

 private:
  SftpWork* work_;
  LIBSSH2_SFTP_HANDLE* handle_;
};

// A remote path as the server gets it: its bytes exactly. One holding NUL
// is refused (libssh2 takes lengths, but the server would read a C string):
// "[-34] path provided contains a 0 byte".
// One longer than kMaxRemotePathBytes is refused too: with two of them
// (a rename) a request must still fit one SSH channel packet.
inline constexpr std::size_t kMaxRemotePathBytes = 16000;
Result<std::string_view> remote_path(std::string_view path);

}  // namespace pelko_lib::sftp
