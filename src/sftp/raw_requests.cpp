/*
 * Builds SFTP packets by hand, writes them to the channel that libssh2 uses for SFTP, and decodes
 * what comes back. The adders of `RawRequests` store a type and body and return an index;
 * `exchange` derives the request id from that index, sends a window of requests, and reads until
 * the window is answered before sending the next. Answers are filed by id, so their order of
 * arrival does not matter. Bytes that fit no request break the connection. A request the server
 * refuses is not a failure of `exchange`: callers must look at the answers themselves.
 */
#include "sftp/raw_requests.h"

#include <algorithm>

#include "sftp/sftp_error.h"

namespace pelko_lib::sftp {
namespace {

// SFTP version 3 (draft-ietf-secsh-filexfer-02), the numbers OpenSSH uses.
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
constexpr std::uint8_t kWrite = 6;
constexpr std::uint8_t kLstat = 7;
constexpr std::uint8_t kFsetstat = 10;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kHandle = 102;
constexpr std::uint8_t kAttrs = 105;
// Far from libssh2's own counter, which starts at 0 on each channel.
constexpr std::uint32_t kFirstId = 0x70000000;
constexpr std::size_t kReadBytes = 64 * 1024;
// An answer is an id and attributes, a handle, or a status with two short
// texts.
constexpr std::uint32_t kLongestAnswer = 256 * 1024;
// A server's handle is at most 256 bytes (the protocol's own bound).
constexpr std::size_t kLongestHandle = 256;

// Most significant byte first, whatever the host's byte order: 258 goes out as 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, std::uint32_t(v >> 32));
  put_u32(out, std::uint32_t(v));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, std::uint32_t(s.size()));
  out += s;
}
void put_attributes(std::string& out, const Attributes& a) {
  // The extended bit is masked off because no extended pairs are written here; with the bit set,
  // the server would look for a count that is not there. The fields below must keep this order,
  // since only the flags tell the reader which are present.
  const std::uint32_t flags = std::uint32_t(a.flags) & (LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_UIDGID |
                                                        LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_ACMODTIME);
  put_u32(out, flags);
  if (flags & LIBSSH2_SFTP_ATTR_SIZE) put_u64(out, a.filesize);
  if (flags & LIBSSH2_SFTP_ATTR_UIDGID) put_u32(out, std::uint32_t(a.uid)), put_u32(out, std::uint32_t(a.gid));
  if (flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) put_u32(out, std::uint32_t(a.permissions));
  if (flags & LIBSSH2_SFTP_ATTR_ACMODTIME) put_u32(out, std::uint32_t(a.atime)), put_u32(out, std::uint32_t(a.mtime));
}

// A cursor over one record. `ok` never turns true again after a failed read, so a run of reads
// needs just one check at the end. `at` never passes the end, which keeps `bytes.size() - at` from
// wrapping.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
  bool ok = true;
  std::uint32_t u32() {
    if (bytes.size() - at < 4) return ok = false, 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    at += 4;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own because C++ does not fix which operand of
    // `|` is evaluated first.
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  std::string_view text() {
    const std::uint32_t n = u32();
    // The length is compared with the bytes left rather than added to `at`, so a huge value cannot
    // overflow. The view returned points into `bytes` and lives no longer than they do.
    if (!ok || bytes.size() - at < n) return ok = false, std::string_view();
    auto s = bytes.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

std::string RawAnswer::failure_text() const {
  return "[SFTP(" + std::to_string(status) + ")] " + sftp_status_message(status);
}

// `out` and `used` are written only on success. `used` counts the bytes taken: a record with just
// a size gives 4 for the flags plus 8, so 12.
bool parse_sftp_attributes(std::string_view bytes, Attributes& out, std::size_t& used) {
  Reader r{bytes};
  Attributes a{};
  a.flags = r.u32();
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) a.filesize = r.u64();
  if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) a.uid = r.u32(), a.gid = r.u32();
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) a.permissions = r.u32();
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) a.atime = r.u32(), a.mtime = r.u32();
  if (a.flags & LIBSSH2_SFTP_ATTR_EXTENDED) {
    const std::uint32_t count = r.u32();
    // Extended pairs are read only to step over them. Testing `ok` ends the loop at the first
    // short read, however large the count the server claims.
    for (std::uint32_t i = 0; r.ok && i < count; ++i) r.text(), r.text();
  }
  if (!r.ok) return false;
  out = a;
  used = r.at;
  return true;
}

std::size_t RawRequests::add(std::uint8_t type, std::string body) {
  requests_.emplace_back(type, std::move(body));
  return count_++;
}

std::size_t RawRequests::lstat(std::string_view path) {
  std::string body;
  put_text(body, path);
  return add(kLstat, std::move(body));
}

std::size_t RawRequests::open(std::string_view path, std::uint32_t flags, std::uint32_t mode) {
  std::string body;
  put_text(body, path);
  put_u32(body, flags);
  Attributes a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  put_attributes(body, a);
  return add(kOpen, std::move(body));
}

std::size_t RawRequests::write(std::string_view handle, std::uint64_t offset, std::string_view data) {
  std::string body;
  // The 16 covers the two 4-byte lengths and the 8-byte offset. The data is copied into the body,
  // so the caller's buffer need not outlive this call.
  body.reserve(handle.size() + data.size() + 16);
  put_text(body, handle);
  put_u64(body, offset);
  put_text(body, data);
  return add(kWrite, std::move(body));
}

std::size_t RawRequests::set_attributes(std::string_view handle, const Attributes& attrs) {
  std::string body;
  put_text(body, handle);
  put_attributes(body, attrs);
  return add(kFsetstat, std::move(body));
}

std::size_t RawRequests::close(std::string_view handle) {
  std::string body;
  put_text(body, handle);
  return add(kClose, std::move(body));
}

std::string RawRequests::encode(std::size_t first, std::size_t last, std::uint32_t base) const {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const auto& [type, body] = requests_[i];
    // The length counts the type byte, the id and the body, but not itself. Closing a 4-byte
    // handle has a body of 8, so the length is 13 and 17 bytes go out.
    put_u32(out, std::uint32_t(1 + 4 + body.size()));
    out += char(type);
    put_u32(out, base + std::uint32_t(i));
    out += body;
  }
  return out;
}

Result<std::vector<RawAnswer>> exchange(SftpWork& work, const RawRequests& requests, std::size_t in_flight) {
  std::vector<RawAnswer> answers(requests.size());
  LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(work.sftp());
  auto out_of_step = [&](std::string why) -> Result<std::vector<RawAnswer>> {
    return fail(work.break_with("[" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) + "] " + why));
  };
  // With a window of 0 the loop below would never advance.
  in_flight = std::max<std::size_t>(1, in_flight);
  std::string in;
  for (std::size_t first = 0; first < requests.size(); first += in_flight) {
    const std::size_t last = std::min(requests.size(), first + in_flight);
    const std::string out = requests.encode(first, last, kFirstId);
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = work.call([&] { return libssh2_channel_write(channel, out.data() + sent, out.size() - sent); });
      if (n < 0) return fail(work.failure());
      sent += std::size_t(n);
    }
    for (std::size_t left = last - first; left > 0;) {
      // Whole answers in what has come.
      std::size_t used = 0;
      while (left > 0 && in.size() - used >= 4) {
        Reader head{std::string_view(in).substr(used)};
        const std::uint32_t length = head.u32();
        // Five bytes are the least that hold a type and an id. The upper bound limits how much
        // `in` can grow while waiting for one answer.
        if (length < 5 || length > kLongestAnswer) return out_of_step("a malformed SFTP answer");
        // The answer is still partial: its bytes stay in `in` and the next read appends to them.
        if (in.size() - used - 4 < length) break;
        // The view ends with this answer, so a wrong length inside it cannot reach into the next
        // one.
        Reader r{std::string_view(in).substr(used + 4, length)};
        const std::uint8_t type = std::uint8_t(r.bytes[0]);
        r.at = 1;
        const std::uint32_t id = r.u32();
        // Only ids of the current window are accepted. With `first` 256 and `last` 300 these are
        // 0x70000100 to 0x7000012B, which also keeps the index into `answers` in range.
        if (id < kFirstId + first || id >= kFirstId + last) return out_of_step("an SFTP answer to no request");
        RawAnswer& answer = answers[id - kFirstId];
        if (type == kAttrs) {
          std::size_t taken = 0;
          if (!parse_sftp_attributes(r.bytes.substr(r.at), answer.attrs, taken)) return out_of_step("malformed attributes");
          answer.kind = RawAnswer::Kind::Attrs;
        } else if (type == kHandle) {
          const std::string_view handle = r.text();
          if (!r.ok || handle.size() > kLongestHandle) return out_of_step("a malformed SFTP handle");
          answer.kind = RawAnswer::Kind::Handle;
          // Copied because the view points into `in`, which is erased from and resized below.
          answer.handle = std::string(handle);
        } else if (type == kStatus) {
          answer.status = r.u32();
          if (!r.ok) return out_of_step("a malformed SFTP status");
          answer.kind = RawAnswer::Kind::Status;
        } else {
          return out_of_step("an SFTP answer of an unexpected type");
        }
        used += 4 + length;
        --left;
      }
      in.erase(0, used);
      if (left == 0) break;
      const std::size_t had = in.size();
      in.resize(had + kReadBytes);
      const ssize_t n = work.call([&] { return libssh2_channel_read(channel, in.data() + had, kReadBytes); });
      if (n < 0) return fail(work.failure());
      if (n == 0) return out_of_step("the SFTP channel closed");
      in.resize(had + std::size_t(n));
    }
    // Once the window is answered nothing may be left over, or libssh2's next read on this channel
    // would start in the middle of foreign bytes.
    if (!in.empty()) return out_of_step("an SFTP answer to no request");
  }
  return answers;
}

}  // namespace pelko_lib::sftp
