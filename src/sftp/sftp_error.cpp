#include "sftp/sftp_error.h"

#include <array>
#include <string_view>

#include "sessions/ssh_session.h"

namespace pelko_lib::sftp {

std::string sftp_status_message(unsigned long status) {
  static constexpr std::array<std::string_view, 22> kMessages = {
      "ok", "end of file", "no such file", "permission denied", "failure", "bad message", "no connection",
      "connection lost", "operation unsupported", "invalid handle", "no such path", "file already exists",
      "file is write protected", "no media available", "no space on filesystem", "quota exceeded",
      "unknown principal", "lock conflict", "directory not empty", "not a directory", "invalid filename",
      "link loop"};
  if (status == 0 || status >= kMessages.size()) return "unknown error";
  return std::string(kMessages[status]);
}

std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  int code = libssh2_session_last_errno(session);
  if (sftp && code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    unsigned long status = libssh2_sftp_last_error(sftp);
    return "[SFTP(" + std::to_string(status) + ")] " + sftp_status_message(status);
  }
  return sessions::last_ssh_error(session).text();
}

}  // namespace pelko_lib::sftp
