#include "sftp/lstat_batch.h"

#include <cstdint>
#include <string_view>

#include "sftp/sftp_error.h"

namespace pelko_lib::sftp {
namespace {

// SFTP version 3 (draft-ietf-secsh-filexfer-02), the numbers OpenSSH uses.
constexpr std::uint8_t kLstat = 7;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kAttrs = 105;
constexpr std::uint32_t kNoSuchFile = 2;
// Far from libssh2's own counter, which starts at 0 on each channel.
constexpr std::uint32_t kFirstId = 0x70000000;
// Requests written before answers are read: one batch stays well inside the
// server's channel window (about 2 MiB) even with long paths.
constexpr std::size_t kMostInFlight = 256;
constexpr std::size_t kReadBytes = 64 * 1024;
// An answer is an id and attributes or a status with two short texts.
constexpr std::uint32_t kLongestAnswer = 256 * 1024;

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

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
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  std::string_view text() {
    const std::uint32_t n = u32();
    if (!ok || bytes.size() - at < n) return ok = false, std::string_view();
    auto s = bytes.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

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
    for (std::uint32_t i = 0; r.ok && i < count; ++i) r.text(), r.text();
  }
  if (!r.ok) return false;
  out = a;
  used = r.at;
  return true;
}

Result<std::vector<LstatAnswer>> lstat_batch(SftpWork& work, const std::vector<std::string>& paths) {
  std::vector<LstatAnswer> answers(paths.size(), LstatAnswer(std::optional<Attributes>()));
  LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(work.sftp());
  auto out_of_step = [&](std::string why) -> Result<std::vector<LstatAnswer>> {
    return fail(work.break_with("[" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) + "] " + why));
  };
  std::string in;
  for (std::size_t first = 0; first < paths.size(); first += kMostInFlight) {
    const std::size_t last = std::min(paths.size(), first + kMostInFlight);
    std::string requests;
    for (std::size_t i = first; i < last; ++i) {
      put_u32(requests, std::uint32_t(1 + 4 + 4 + paths[i].size()));
      requests += char(kLstat);
      put_u32(requests, kFirstId + std::uint32_t(i));
      put_u32(requests, std::uint32_t(paths[i].size()));
      requests += paths[i];
    }
    for (std::size_t sent = 0; sent < requests.size();) {
      const ssize_t n = work.call([&] { return libssh2_channel_write(channel, requests.data() + sent, requests.size() - sent); });
      if (n < 0) return fail(work.failure());
      sent += std::size_t(n);
    }
    for (std::size_t left = last - first; left > 0;) {
      // Whole answers in what has come.
      std::size_t used = 0;
      while (left > 0 && in.size() - used >= 4) {
        Reader head{std::string_view(in).substr(used)};
        const std::uint32_t length = head.u32();
        if (length < 5 || length > kLongestAnswer) return out_of_step("a malformed SFTP answer");
        if (in.size() - used - 4 < length) break;
        Reader r{std::string_view(in).substr(used + 4, length)};
        const std::uint8_t type = std::uint8_t(r.bytes[0]);
        r.at = 1;
        const std::uint32_t id = r.u32();
        if (id < kFirstId + first || id >= kFirstId + last) return out_of_step("an SFTP answer to no request");
        LstatAnswer& answer = answers[id - kFirstId];
        if (type == kAttrs) {
          Attributes a{};
          std::size_t taken = 0;
          if (!parse_sftp_attributes(r.bytes.substr(r.at), a, taken)) return out_of_step("malformed attributes");
          answer = std::optional<Attributes>(a);
        } else if (type == kStatus) {
          const std::uint32_t code = r.u32();
          if (!r.ok) return out_of_step("a malformed SFTP status");
          if (code != kNoSuchFile)
            answer = fail("[SFTP(" + std::to_string(code) + ")] " + sftp_status_message(code));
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
    if (!in.empty()) return out_of_step("an SFTP answer to no request");
  }
  return answers;
}

}  // namespace pelko_lib::sftp
