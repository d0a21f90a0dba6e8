/*
 * Ties the lifetime of libssh2 sessions and channels to C++ owners and turns the library's error
 * codes into text. `create` makes sure the library is initialised, wraps the raw session and its
 * stream in one shared owner and sets the limit for blocking calls. Channels keep a reference to
 * that owner, so the session outlives them. The setters and the channel destructor take the
 * session's lock themselves, so a caller already holding it would deadlock on them; the error
 * helpers take none and rely on the caller's.
 */
#include "sessions/ssh_session.h"

#include <cstdio>
#include <cstdlib>

namespace pelko_lib::sessions {
namespace {

// Fixed descriptions for codes that come back without a message.
const char* describe_code(int code) {
  // Some codes share a text, such as the two for key exchange and the two for compression; the
  // number that `SshError::text` puts in front tells them apart.
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE: return "no socket";
    case LIBSSH2_ERROR_BANNER_RECV: return "failed to receive the banner";
    case LIBSSH2_ERROR_BANNER_SEND: return "failed to send the banner";
    case LIBSSH2_ERROR_INVALID_MAC: return "invalid MAC";
    case LIBSSH2_ERROR_KEX_FAILURE: return "key exchange failed";
    case LIBSSH2_ERROR_ALLOC: return "out of memory";
    case LIBSSH2_ERROR_SOCKET_SEND: return "failed to send on the socket";
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE: return "key exchange failed";
    case LIBSSH2_ERROR_TIMEOUT: return "timed out";
    case LIBSSH2_ERROR_HOSTKEY_INIT: return "host key initialisation failed";
    case LIBSSH2_ERROR_HOSTKEY_SIGN: return "host key signature invalid";
    case LIBSSH2_ERROR_DECRYPT: return "decryption failed";
    case LIBSSH2_ERROR_SOCKET_DISCONNECT: return "the other side disconnected";
    case LIBSSH2_ERROR_PROTO: return "protocol error";
    case LIBSSH2_ERROR_PASSWORD_EXPIRED: return "password expired";
    case LIBSSH2_ERROR_FILE: return "file error";
    case LIBSSH2_ERROR_METHOD_NONE: return "no method";
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED: return "authentication failed";
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED: return "public key not verified";
    case LIBSSH2_ERROR_CHANNEL_OUTOFORDER: return "channel out of order";
    case LIBSSH2_ERROR_CHANNEL_FAILURE: return "channel failure";
    case LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED: return "channel request denied";
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN: return "unknown channel";
    case LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED: return "channel window exceeded";
    case LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED: return "channel packet exceeded";
    case LIBSSH2_ERROR_CHANNEL_CLOSED: return "channel closed";
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT: return "channel end of file sent";
    case LIBSSH2_ERROR_SCP_PROTOCOL: return "SCP protocol error";
    case LIBSSH2_ERROR_ZLIB: return "compression error";
    case LIBSSH2_ERROR_SOCKET_TIMEOUT: return "socket timed out";
    case LIBSSH2_ERROR_SFTP_PROTOCOL: return "SFTP protocol error";
    case LIBSSH2_ERROR_REQUEST_DENIED: return "request denied";
    case LIBSSH2_ERROR_METHOD_NOT_SUPPORTED: return "method not supported";
    case LIBSSH2_ERROR_INVAL: return "invalid argument";
    case LIBSSH2_ERROR_INVALID_POLL_TYPE: return "invalid poll type";
    case LIBSSH2_ERROR_PUBLICKEY_PROTOCOL: return "public key protocol error";
    case LIBSSH2_ERROR_EAGAIN: return "would block";
    case LIBSSH2_ERROR_BUFFER_TOO_SMALL: return "buffer too small";
    case LIBSSH2_ERROR_BAD_USE: return "bad use";
    case LIBSSH2_ERROR_COMPRESS: return "compression error";
    case LIBSSH2_ERROR_OUT_OF_BOUNDARY: return "out of boundary";
    case LIBSSH2_ERROR_AGENT_PROTOCOL: return "agent protocol error";
    case LIBSSH2_ERROR_SOCKET_RECV: return "failed to receive on the socket";
    case LIBSSH2_ERROR_ENCRYPT: return "encryption failed";
    case LIBSSH2_ERROR_BAD_SOCKET: return "bad socket";
    case LIBSSH2_ERROR_KNOWN_HOSTS: return "known hosts error";
    case LIBSSH2_ERROR_CHANNEL_WINDOW_FULL: return "channel window full";
    case LIBSSH2_ERROR_KEYFILE_AUTH_FAILED: return "key file authentication failed";
    case LIBSSH2_ERROR_RANDGEN: return "random generator failed";
    case LIBSSH2_ERROR_MISSING_USERAUTH_BANNER: return "no login banner";
    case LIBSSH2_ERROR_ALGO_UNSUPPORTED: return "algorithm not supported";
    case LIBSSH2_ERROR_MAC_FAILURE: return "MAC failure";
    case LIBSSH2_ERROR_HASH_INIT: return "hash initialisation failed";
    case LIBSSH2_ERROR_HASH_CALC: return "hash calculation failed";
    // Zero lands here too, as success has no case of its own.
    default: return "unknown error";
  }
}

}  // namespace

void ensure_libssh2() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so none goes on to open a
  // session on a half-initialised library.
  std::call_once(once, [] {
    if (libssh2_init(0) != 0) {
      std::fprintf(stderr, "pelko: the SSH library could not be initialised\n");
      // No session could work without the library, so the process stops here and callers need no
      // error path for it.
      std::abort();
    }
    // Never undone: sessions may still be in use on other threads while the
    // process ends, and the library's clean-up would pull its crypto state
    // from under them; the process's end frees it anyway.
  });
}

// An untouched `SshError` reads "[-2147483648] no other error listed".
std::string SshError::text() const { return "[" + std::to_string(code) + "] " + message; }

SshError ssh_error(LIBSSH2_SESSION* session, int code) {
  SshError e;
  e.code = code;
  char* msg = nullptr;
  int len = 0;
  // The session may still hold the message of an earlier, different failure, so its code must
  // match. With -37 asked for and -18 stored, the result is "[-37] would block". The last argument
  // 0 means `msg` points into the session's own memory, so the text is copied before another call
  // can replace it.
  if (session && libssh2_session_last_error(session, &msg, &len, 0) == code && msg && len > 0)
    e.message.assign(msg, std::size_t(len));
  else
    e.message = describe_code(code);
  return e;
}

SshError last_ssh_error(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  int code = session ? libssh2_session_last_error(session, &msg, &len, 0) : 0;
  // Covers a null session as well as one that recorded no error; both give the default text.
  if (code == 0) return SshError{};
  SshError e;
  e.code = code;
  e.message = msg && len > 0 ? std::string(msg, std::size_t(len)) : describe_code(code);
  return e;
}

Result<std::shared_ptr<SshSession>> SshSession::create(Socket stream) {
  ensure_libssh2();
  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  // There is no session to ask for a message yet, hence the default error.
  if (!raw) return fail(SshError{}.text());
  // The constructor is private, which rules out `make_shared`.
  std::shared_ptr<SshSession> s(new SshSession(raw, std::move(stream)));
  s->set_timeout(kSshCallLimit);
  return s;
}

// Takes no lock: this runs when the last reference is gone, and since each `SshChannel` holds one,
// none can still be using the session.
SshSession::~SshSession() {
  // Frees every channel still open on it; the stream closes after.
  libssh2_session_free(session_);
}

void SshSession::set_blocking(bool on) {
  auto l = lock();
  libssh2_session_set_blocking(session_, on ? 1 : 0);
}

void SshSession::set_timeout(std::chrono::milliseconds limit) {
  auto l = lock();
  // Milliseconds, so `kSshCallLimit` arrives as 15000; libssh2 takes 0 as no limit. Non-blocking
  // calls are not affected.
  libssh2_session_set_timeout(session_, long(limit.count()));
}

SshChannel::~SshChannel() {
  // As a local, the lock is released at the end of this body, before the member `session_` is
  // destroyed. Were this the last reference, the mutex would otherwise be destroyed while still
  // locked.
  auto l = session_->lock();
  LIBSSH2_SESSION* s = session_->raw();
  if (libssh2_channel_free(channel_) == LIBSSH2_ERROR_EAGAIN) {
    // A non-blocking session cannot finish the free in one call; do it
    // blocking once rather than leave the channel until the session ends.
    const int was_blocking = libssh2_session_get_blocking(s);
    // The blocking mode belongs to the whole session, not to this channel. Holding the lock until
    // the old mode is back keeps other threads from making a call that blocks unexpectedly, but
    // they wait meanwhile, bounded only by the session's timeout.
    libssh2_session_set_blocking(s, 1);
    libssh2_channel_free(channel_);
    libssh2_session_set_blocking(s, was_blocking);
  }
}

}  // namespace pelko_lib::sessions
