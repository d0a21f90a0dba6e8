#pragma once
// The LSTATs of many paths on one channel with their requests on the wire
// together: libssh2 keeps one attribute request at a time on a channel, so
// a folder of a hundred names cost a hundred round trips one after another.
// The requests are written straight onto the work's SFTP channel and their
// answers read back from it before the work makes any other call there, so
// the library's own requests on that channel never meet them.
#include <optional>
#include <string>
#include <vector>

#include "sftp/remote_ops.h"
#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

// One path's answer: its attributes, nothing for "no such file", or the
// failure text ("[SFTP(n)] ...", as `lstat_if_present` gives it).
using LstatAnswer = Result<std::optional<Attributes>>;

// The answers in the order of `paths`. A failure of the whole (the
// transport, or a server out of step) breaks the connection as any
// transport failure does. Every path must have passed `remote_path`.
Result<std::vector<LstatAnswer>> lstat_batch(SftpWork& work, const std::vector<std::string>& paths);

// Tests only: the server's answer bytes (after the length) as read into
// attributes; false for a malformed record.
bool parse_sftp_attributes(std::string_view bytes, Attributes& out, std::size_t& used);

}  // namespace pelko_lib::sftp
