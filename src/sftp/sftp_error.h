#pragma once
// The one-line text of a failed SFTP call: "[SFTP({status})] {message}" when
// the server answered with a failure status, "[{code}] {message}" for every
// other failure of the SSH library. Call with the session's lock
// held.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>

namespace pelko_lib::sftp {

// The words for an SFTP status number ("No such file", ...).
std::string sftp_status_message(unsigned long status);
// The failure just reported by a call on `sftp` (which may be null when the
// subsystem itself did not start).
std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

}  // namespace pelko_lib::sftp
