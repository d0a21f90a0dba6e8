#include "sftp/sftp_connection.h"

#include <sys/socket.h>

#include <chrono>

#include "sftp/sftp_error.h"

namespace pelko_lib::sftp {
namespace {

// How long the release of a connection may wait for the server's answers
// (channel close): it runs on whichever thread lets go last.
constexpr std::chrono::milliseconds kReleaseLimit{1000};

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

SftpConnection::~SftpConnection() {
  auto lock = session_->lock();
  libssh2_session_set_timeout(session_->raw(), long(kReleaseLimit.count()));
  libssh2_sftp_shutdown(sftp_);
  // The session (and its socket) goes with the last reference, without an
  // SSH disconnect message.
}

Result<SftpWork> SftpConnection::begin() {
  auto lock = session_->lock();
  if (broken_flag_.load()) return fail(broken_text_);
  return SftpWork(this, std::move(lock));
}

std::string SftpWork::failure() {
  LIBSSH2_SESSION* raw = session();
  const int code = libssh2_session_last_errno(raw);
  std::string text = sftp_error_text(raw, sftp());
  if (!leaves_session_usable(code) && !connection_->broken_flag_.load()) {
    connection_->broken_text_ = text;
    connection_->broken_flag_.store(true);
    // Everything still queued on the socket fails at once from now on,
    // instead of each waiting out the call limit.
    ::shutdown(connection_->session_->socket(), SHUT_RDWR);
  }
  return text;
}

SftpHandle::~SftpHandle() {
  if (handle_) libssh2_sftp_close_handle(handle_);
}

Result<void> SftpHandle::close() {
  LIBSSH2_SFTP_HANDLE* handle = std::exchange(handle_, nullptr);
  if (handle && libssh2_sftp_close_handle(handle) != 0) return fail(work_->failure());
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
