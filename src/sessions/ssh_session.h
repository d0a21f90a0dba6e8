#pragma once
// Owners for libssh2 objects, shared by every SSH feature (shells, command
// runs, SFTP, forwards, remote desktops, jump bridges).
//
// An `SshSession` is one libssh2 session together with the stream it runs
// over. It is shared by reference counting: its owner and every `SshChannel`
// opened on it hold a reference; the last one frees the session and closes
// the stream. Every libssh2 call on the session or on anything opened on it
// (channels, SFTP handles, listeners, agents) is made while holding the
// session's lock, taken for that call: `auto l = session->lock();`.
#include <libssh2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "sessions/ssh_socket.h"
#include "util/result.h"

namespace pelko_lib::sessions {

// Initialises libssh2 once per process, for the rest of its life. Safe to
// call from any thread, any number of times.
void ensure_libssh2();

// libssh2's code for "no code at all", used with "no other error listed".
inline constexpr int kNoSshErrorCode = -2147483648;

// A failed libssh2 call: its code and the session's message for it.
struct SshError {
  int code = kNoSshErrorCode;
  std::string message = "no other error listed";
  // "[{code}] {message}"
  std::string text() const;
};

// The error for `code` as `session` reports it: libssh2's last-error message
// when its last error is that code, else a short fixed description. Call with
// the session's lock held.
SshError ssh_error(LIBSSH2_SESSION* session, int code);
// The session's last error, whatever its code (for calls that return a null
// pointer instead of a code).
SshError last_ssh_error(LIBSSH2_SESSION* session);

// Times of blocking libssh2 calls.
inline constexpr std::chrono::milliseconds kSshCallLimit{15000};
inline constexpr std::chrono::milliseconds kSshInteractiveCallLimit{180000};

class SshSession {
 public:
  // A new libssh2 session over `stream`, which it owns from now on; the
  // handshake has not happened yet.
  static Result<std::shared_ptr<SshSession>> create(Socket stream);
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  LIBSSH2_SESSION* raw() const { return session_; }
  int socket() const { return stream_.get(); }

  // Conveniences that take the lock themselves.
  void set_blocking(bool on);
  void set_timeout(std::chrono::milliseconds limit);

 private:
  SshSession(LIBSSH2_SESSION* session, Socket stream) : session_(session), stream_(std::move(stream)) {}
  mutable std::mutex mutex_;
  LIBSSH2_SESSION* session_;
  Socket stream_;
};
using SshSessionPtr = std::shared_ptr<SshSession>;

// One channel on a session; holds a reference to the session and frees the
// channel (under the session's lock) when it goes. Not copyable; share it
// with a shared_ptr when several threads use it.
class SshChannel {
 public:
  SshChannel(SshSessionPtr session, LIBSSH2_CHANNEL* channel)
      : session_(std::move(session)), channel_(channel) {}
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  LIBSSH2_CHANNEL* raw() const { return channel_; }
  SshSession& session() const { return *session_; }
  const SshSessionPtr& session_ptr() const { return session_; }

 private:
  SshSessionPtr session_;
  LIBSSH2_CHANNEL* channel_;
};

}  // namespace pelko_lib::sessions
