#pragma once
// SFTP requests written straight onto a work's channel, many at once, with
// their answers read back together: libssh2 keeps one request of a kind at
// a time on a channel and waits for each answer before the next, so a file
// made with open, write, set-attributes and close cost four round trips in
// turn. The server carries out the requests of one channel in the order
// sent, so requests that depend only on an earlier one's success (a write
// on a handle just opened, its close after it) may travel together.
//
// The answers are read back before the work makes any other call on that
// channel, so the library's own requests there never meet them. A failure
// of the whole (the transport, or a server out of step) breaks the
// connection as any transport failure does.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/remote_ops.h"
#include "sftp/sftp_connection.h"
#include "util/result.h"

namespace pelko_lib::sftp {

// One request's answer: a status (`status` its code, 0 for success), a
// handle, or attributes.
struct RawAnswer {
  enum class Kind { Status, Handle, Attrs } kind = Kind::Status;
  std::uint32_t status = 0;
  std::string handle;
  Attributes attrs{};
  bool ok() const { return kind != Kind::Status || status == 0; }
  // "[SFTP({status})] {words}", as a library call's failure reads.
  std::string failure_text() const;
};

// SFTP version 3 status codes this code tells apart.
inline constexpr std::uint32_t kSftpNoSuchFile = 2;

// Requests to send together, in order. Every path must have passed
// `remote_path`. Each adder gives the request's place in the answers.
class RawRequests {
 public:
  std::size_t lstat(std::string_view path);
  // `flags` as LIBSSH2_FXF_*, which are the protocol's bits; `mode` sent as
  // the permissions attribute.
  std::size_t open(std::string_view path, std::uint32_t flags, std::uint32_t mode);
  std::size_t write(std::string_view handle, std::uint64_t offset, std::string_view data);
  std::size_t set_attributes(std::string_view handle, const Attributes& attrs);  // FSETSTAT
  std::size_t close(std::string_view handle);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The encoded requests of `first` … `last - 1` (ids `base` + index).
  std::string encode(std::size_t first, std::size_t last, std::uint32_t base) const;

 private:
  std::size_t add(std::uint8_t type, std::string body);
  std::vector<std::pair<std::uint8_t, std::string>> requests_;  // type, bytes after the id
  std::size_t count_ = 0;
};

// Sends the requests and gives their answers in order (at most `in_flight`
// on the wire at once).
Result<std::vector<RawAnswer>> exchange(SftpWork& work, const RawRequests& requests, std::size_t in_flight = 256);

// Tests only: the server's answer bytes (after the length) as read into
// attributes; false for a malformed record.
bool parse_sftp_attributes(std::string_view bytes, Attributes& out, std::size_t& used);

}  // namespace pelko_lib::sftp
