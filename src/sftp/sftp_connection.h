#pragma once
// One SFTP connection: an SSH session of its own with an SFTP channel on it.
// libssh2 is not thread-safe per session, so all remote work on a connection
// runs under its one lock: `SftpWork` holds it for as long as it lives, and
// every libssh2 call on the connection (and every `SftpHandle`) is made and
// dropped inside one work. The cancelled-transfer token is the only member
// touched without the lock.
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
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

  // The last token given to `sftp_cancel`; 0 cancels nothing.
  std::atomic<std::uint64_t>& cancelled_token() { return cancelled_token_; }
  // True once a transport failure broke it (readable without the lock).
  bool broken() const { return broken_flag_.load(); }

 private:
  friend class SftpWork;
  SftpConnection(sessions::SshSessionPtr session, LIBSSH2_SFTP* sftp)
      : session_(std::move(session)), sftp_(sftp) {}

  sessions::SshSessionPtr session_;
  LIBSSH2_SFTP* sftp_;
  // Guarded by the session's lock.
  std::string broken_text_;
  std::atomic<bool> broken_flag_{false};
  std::atomic<std::uint64_t> cancelled_token_{0};
};

// The connection's lock and the calls made under it. Movable, not copyable.
class SftpWork {
 public:
  LIBSSH2_SFTP* sftp() const { return connection_->sftp_; }
  LIBSSH2_SESSION* session() const { return connection_->session_->raw(); }
  SftpConnection& connection() const { return *connection_; }

  // The one-line text of the library call that just failed ("[SFTP(n)] ..."
  // or "[n] ..."). A transport failure breaks the connection.
  std::string failure();
  bool broken() const { return connection_->broken_flag_.load(); }

 private:
  friend class SftpConnection;
  SftpWork(SftpConnection* connection, std::unique_lock<std::mutex> lock)
      : connection_(connection), lock_(std::move(lock)) {}
  SftpConnection* connection_;
  std::unique_lock<std::mutex> lock_;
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
