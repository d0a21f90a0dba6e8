#include "sessions/host_key_offer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace pelko_lib::sessions {
namespace {

// Servers may send lines before their version line; OpenSSH's client reads
// up to 1024 of them. Past this much text the stream is not worth watching.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// OpenSSH's largest packet.
constexpr std::uint32_t kMaxPacketBytes = 256 * 1024;
// Packets the server may send before its offer (SSH_MSG_IGNORE and such).
constexpr int kMaxPacketsBeforeOffer = 8;
constexpr unsigned char kMsgKexInit = 20;
constexpr std::size_t kCookieBytes = 16;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// libssh2's receiving, plus a copy of each byte to the reader while it
// still looks for the offer. Errors as libssh2's own receiver reports them.
LIBSSH2_RECV_FUNC(watching_recv) {
  const ssize_t n = ::recv(socket, buffer, length, flags);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  auto* reader = static_cast<KexInitReader*>(*abstract);
  if (n > 0 && reader && !reader->done())
    reader->feed(std::span<const unsigned char>(static_cast<const unsigned char*>(buffer), std::size_t(n)));
  return n;
}

}  // namespace

void KexInitReader::feed(std::span<const unsigned char> bytes) {
  while (!bytes.empty() && stage_ == Stage::Lines) {
    feed_line_byte(bytes.front());
    bytes = bytes.subspan(1);
  }
  if (stage_ != Stage::Packets || bytes.empty()) return;
  packet_.insert(packet_.end(), bytes.begin(), bytes.end());
  while (stage_ == Stage::Packets && take_packet()) {
  }
}

void KexInitReader::feed_line_byte(unsigned char c) {
  if (++line_bytes_ > kMaxLineBytes) {
    stage_ = Stage::Done;
    return;
  }
  if (c != '\n') {
    line_ += char(c);
    return;
  }
  if (line_.starts_with("SSH-")) stage_ = Stage::Packets;
  line_.clear();
}

bool KexInitReader::take_packet() {
  if (packet_.size() < 5) return false;
  const std::uint32_t length = be32(packet_.data());
  const std::size_t padding = packet_[4];
  if (length > kMaxPacketBytes || length < padding + 2) {
    stage_ = Stage::Done;  // not clear-text SSH
    return false;
  }
  if (packet_.size() < 4 + std::size_t(length)) return false;
  std::span<const unsigned char> payload(packet_.data() + 5, length - padding - 1);
  if (payload[0] == kMsgKexInit) {
    parse_kexinit(payload);
    stage_ = Stage::Done;
    packet_ = {};
    return false;
  }
  packet_.erase(packet_.begin(), packet_.begin() + 4 + std::ptrdiff_t(length));
  if (++packets_ > kMaxPacketsBeforeOffer) stage_ = Stage::Done;
  return true;
}

void KexInitReader::parse_kexinit(std::span<const unsigned char> payload) {
  std::size_t at = 1 + kCookieBytes;
  std::string_view lists[2];
  for (auto& list : lists) {  // key exchange, then host-key algorithms
    if (payload.size() < at + 4) return;
    const std::uint32_t n = be32(payload.data() + at);
    at += 4;
    if (payload.size() - at < n) return;
    list = std::string_view(reinterpret_cast<const char*>(payload.data() + at), n);
    at += n;
  }
  std::vector<std::string> names;
  for (std::string_view rest = lists[1]; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  algorithms_ = std::move(names);
}

HostKeyOfferWatch::HostKeyOfferWatch(SshSession& session) : session_(&session) {
  auto l = session.lock();
  void** abstract = libssh2_session_abstract(session.raw());
  previous_abstract_ = *abstract;
  *abstract = &reader_;
  previous_recv_ =
      libssh2_session_callback_set2(session.raw(), LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&watching_recv));
}

std::optional<std::vector<std::string>> HostKeyOfferWatch::finish() {
  if (session_) {
    auto l = session_->lock();
    libssh2_session_callback_set2(session_->raw(), LIBSSH2_CALLBACK_RECV, previous_recv_);
    *libssh2_session_abstract(session_->raw()) = previous_abstract_;
    session_ = nullptr;
  }
  return reader_.host_key_algorithms();
}

}  // namespace pelko_lib::sessions
