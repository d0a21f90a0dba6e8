/*
 * Turns the failure of the latest libssh2 call into one line of text, taking the server's own
 * status where there is one and the session's error otherwise.
 */
#include "sftp/sftp_error.h"

#include <array>
#include <string_view>

#include "sessions/ssh_session.h"

namespace pelko_lib::sftp {

std::string sftp_status_message(unsigned long status) {
  // The words OpenSSH's sftp uses, for every status a server may send.
  static constexpr std::array<std::string_view, 22> kMessages = {
      "OK", "End of file", "No such file", "Permission denied", "Failure", "Bad message", "No connection",
      "Connection lost", "Operation unsupported", "Invalid handle", "No such path", "File already exists",
      "File is write protected", "No media available", "No space on filesystem", "Quota exceeded",
      "Unknown principal", "Lock conflict", "Directory not empty", "Not a directory", "Invalid filename",
      "Link loop"};
  // The index is the status itself, so "OK" only holds place 0: 2 gives "No such file", 22 is
  // already past the end.
  if (status == 0 || status >= kMessages.size()) return "Unknown error";
  return std::string(kMessages[status]);
}

std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  int code = libssh2_session_last_errno(session);
  // The status is read only under this code; after another kind of failure it could be left from
  // an earlier request.
  if (sftp && code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    unsigned long status = libssh2_sftp_last_error(sftp);
    return "[SFTP(" + std::to_string(status) + ")] " + sftp_status_message(status);
  }
  return sessions::last_ssh_error(session).text();
}

}  // namespace pelko_lib::sftp
