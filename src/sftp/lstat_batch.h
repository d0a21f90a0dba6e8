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

#include "sftp/raw_requests.h"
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

// The answers `first` … `last - 1` of an `exchange`, each of them an LSTAT's,
// read as `lstat_batch` gives them.
Result<std::vector<LstatAnswer>> lstat_answers(SftpWork& work, const std::vector<RawAnswer>& raw, std::size_t first,
                                               std::size_t last);

}  // namespace pelko_lib::sftp
