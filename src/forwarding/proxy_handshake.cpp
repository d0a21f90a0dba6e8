/*
 * Turns the bytes a proxy client sends into a target host and port, or a refusal, for SOCKS4/4a,
 * SOCKS5 and HTTP CONNECT. feed() appends to one buffer; parse() picks the protocol by the first
 * byte and parses the whole buffer from its start again, so a partial request needs no saved
 * position. What lasts between calls is the buffer, the flag that the SOCKS5 method answer was
 * given, and the end of the finished request, where take_rest() starts.
 */
#include "forwarding/proxy_handshake.h"

#include <charconv>
#include <optional>

#include "util/utf8.h"

namespace pelko_lib::forwarding {
namespace {

using namespace std::string_view_literals;

// The sv suffix keeps each literal's full length, zero bytes included. As plain C strings the
// SOCKS5 replies would end after one or two bytes, and the SOCKS4 ones, which begin with a zero,
// would be empty.
constexpr auto kSocks5Ok = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kSocks5Failure = "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kSocks5NoCommand = "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kSocks5NoAddressType = "\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kSocks5NoAuth = "\x05\x00"sv;
constexpr auto kSocks4Granted = "\x00\x5a\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kSocks4Rejected = "\x00\x5b\x00\x00\x00\x00\x00\x00"sv;
constexpr auto kHttpOk = "HTTP/1.1 200 Connection established\r\n\r\n"sv;
constexpr auto kHttpBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n"sv;
constexpr auto kHttpNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\n\r\n"sv;

using Step = ProxyHandshake::Step;
using State = ProxyHandshake::State;

Step need_more() { return Step{}; }
Step refused(std::string_view reason, std::string_view reply = {}) {
  Step s;
  s.state = State::Refused;
  s.reply = std::string(reply);
  s.reason = std::string(reason);
  return s;
}

// Plain char may be signed: without the cast 0xBB could widen to a negative number and spoil the
// shifts, lengths and comparisons built on it.
unsigned byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::string ipv4_text(std::string_view four) {
  return std::to_string(byte_at(four, 0)) + "." + std::to_string(byte_at(four, 1)) + "." +
         std::to_string(byte_at(four, 2)) + "." + std::to_string(byte_at(four, 3));
}

// High byte first: 01 BB gives 1 << 8 | 0xBB = 443. The caller must have checked that i + 1 is
// inside the view.
std::uint16_t port_at(std::string_view b, std::size_t i) {
  return static_cast<std::uint16_t>(byte_at(b, i) << 8 | byte_at(b, i + 1));
}

// A field that ends with a zero byte, holding at most `limit` bytes. Sets
// `end` past the zero byte; nothing when more bytes are needed; a refusal
// when the field is too long.
struct Field {
  std::optional<std::string_view> value;
  bool too_long = false;
};
// Looks at no more than limit + 1 bytes, the extra one being room for the zero. From offset 9 with
// a limit of 255, a zero at offset 264 still ends a full field; if offsets 9 to 264 hold none, the
// field is too long.
Field nul_terminated(std::string_view b, std::size_t from, std::size_t limit, std::size_t& end) {
  const std::size_t look = std::min(b.size(), from + limit + 1);
  for (std::size_t i = from; i < look; ++i) {
    if (b[i] == '\0') {
      end = i + 1;
      return Field{b.substr(from, i - from), false};
    }
  }
  return Field{std::nullopt, look == from + limit + 1};
}

// u16 from text as the port of an authority: ASCII digits, one optional "+".
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Checked after each digit, so value stays at or below 655359 and cannot overflow however long
    // the text is. Leading zeros and port 0 pass.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Pieces of `line` between runs of Unicode white space; at most two needed.
std::pair<std::string, std::string> method_and_authority(std::string_view line) {
  std::string pieces[2];
  int count = 0;
  std::size_t at = 0;
  std::string current;
  auto finish = [&] {
    if (!current.empty() && count < 2) pieces[count++] = std::move(current);
    current.clear();
  };
  while (at < line.size() && count < 2) {
    // Decoding only serves to spot white space; the piece gets the original bytes, so malformed
    // UTF-8 is still there for parse_http() to refuse.
    DecodedChar c = decode_utf8_at(line, at);
    if (is_white_space(c.value)) finish();
    else current.append(line.substr(at, c.length));
    at += c.length;
  }
  finish();
  return {pieces[0], pieces[1]};
}

// Where the head's first empty line ends (just past its LF), or 0 when
// there is none yet.
std::size_t head_end(std::string_view b) {
  // An empty line is an LF followed directly by LF or CR LF. In "CONNECT a:1\r\n\r\n" the LF at
  // offset 12 is followed by CR LF, so the result is 15.
  for (std::size_t at = b.find('\n'); at != std::string_view::npos; at = b.find('\n', at + 1)) {
    if (at + 1 < b.size() && b[at + 1] == '\n') return at + 2;
    if (at + 2 < b.size() && b[at + 1] == '\r' && b[at + 2] == '\n') return at + 3;
  }
  return 0;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view proxy_success_reply(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Socks5: return kSocks5Ok;
    case ProxyKind::Socks4: return kSocks4Granted;
    case ProxyKind::HttpConnect: return kHttpOk;
  }
  return {};
}

std::string_view proxy_failure_reply(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Socks5: return kSocks5Failure;
    case ProxyKind::Socks4: return kSocks4Rejected;
    case ProxyKind::HttpConnect: return kHttpBadGateway;
  }
  return {};
}

// The size is in bytes, not characters. Spaces pass, and so does U+00A0, whose bytes C2 A0 lie
// just past the refused range.
bool valid_target_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const unsigned b = byte_at(host, i);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < host.size() && byte_at(host, i + 1) <= 0x9f) return false;
  }
  return true;
}

// For the words 2001 db8 0 0 0 0 0 1 the search gives best = 2 and best_len = 5, and the text is
// 2001:db8::1. Sixteen zero bytes give "::".
std::string ipv6_text(const unsigned char (&bytes)[16]) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0 &&
                      words[5] == 0xffff;
  if (mapped) {
    const char tail[4] = {char(bytes[12]), char(bytes[13]), char(bytes[14]), char(bytes[15])};
    return "::ffff:" + ipv4_text(std::string_view(tail, 4));
  }
  // The longest run of two or more zero words (the first of equal runs).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last zero word of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, words[i], 16);
    out.append(hex, end);
  }
  return out;
}

Step ProxyHandshake::feed(std::string_view bytes) {
  buffer_.append(bytes);
  return parse();
}

// request_end_ stays 0 until a parse reaches Ready. The bytes are copied out, not removed, so a
// second call returns them again.
std::string ProxyHandshake::take_rest() { return buffer_.substr(std::min(request_end_, buffer_.size())); }

Step ProxyHandshake::parse() {
  if (buffer_.empty()) return need_more();
  const unsigned first = byte_at(buffer_, 0);
  if (first == 4) return parse_socks4();
  if (first == 5) return parse_socks5();
  // A letter can only be the start of an HTTP method here, since the SOCKS versions are the byte
  // values 4 and 5. Any other byte is refused without a reply, as there is no known protocol to
  // answer in.
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return parse_http();
  char text[48];
  std::snprintf(text, sizeof text, "unsupported proxy greeting byte 0x%02x", first);
  return refused(text);
}

// The request is version, command, two port bytes, four address bytes and a user id ended by a
// zero byte; SOCKS4a adds a host name ended the same way. The user id is measured but not
// otherwise used.
Step ProxyHandshake::parse_socks4() {
  const std::string_view b = buffer_;
  if (b.size() < 8) return need_more();
  if (b[1] != 1) return refused("only CONNECT is supported", kSocks4Rejected);
  std::size_t end = 0;
  Field user = nul_terminated(b, 8, kSocks4UserIdLimit, end);
  if (user.too_long) return refused("field too long");
  if (!user.value) return need_more();
  Step s;
  const bool socks4a = b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0;
  if (socks4a) {
    Field host = nul_terminated(b, end, kSocks4HostLimit, end);
    if (host.too_long) return refused("field too long");
    if (!host.value) return need_more();
    if (!valid_utf8(*host.value)) return refused("invalid domain");
    if (!valid_target_host(*host.value)) return refused("invalid target host");
    s.target.host = std::string(*host.value);
  } else {
    s.target.host = ipv4_text(b.substr(4, 4));
  }
  s.state = State::Ready;
  s.target.port = port_at(b, 2);
  s.target.protocol = ProxyKind::Socks4;
  request_end_ = end;
  return s;
}

// Reads two messages from one buffer: the greeting (version, method count, methods) and the
// request behind it. For 05 01 00 05 01 00 01 7F 00 00 01 00 50, at is 3, addr is 7, end is 11,
// the port is 80 and request_end_ is 13.
Step ProxyHandshake::parse_socks5() {
  const std::string_view b = buffer_;
  if (b.size() < 2) return need_more();
  const std::size_t at = 2 + byte_at(b, 1);
  if (b.size() < at) return need_more();
  // Whatever was offered, no authentication is what we take.
  std::string reply;
  // Each call parses the greeting again, so the flag keeps the answer from being given twice. It
  // goes out even with NeedMore, because a client may hold its request back until it has the
  // answer.
  if (!method_answered_) {
    method_answered_ = true;
    reply = kSocks5NoAuth;
  }
  // Each return below goes through this, or the method answer would be lost. When greeting and
  // request arrive together, it stands before a refusal's own reply.
  auto with_reply = [&](Step s) {
    s.reply = reply + s.reply;
    return s;
  };
  if (b.size() < at + 4) return with_reply(need_more());
  if (b[at] != 5) return with_reply(refused("bad SOCKS5 request version"));
  if (b[at + 1] != 1) return with_reply(refused("only CONNECT is supported", kSocks5NoCommand));
  std::size_t addr = at + 4, end;
  Step s;
  switch (byte_at(b, at + 3)) {
    case 1:
      if (b.size() < addr + 4 + 2) return with_reply(need_more());
      s.target.host = ipv4_text(b.substr(addr, 4));
      end = addr + 4;
      break;
    case 3: {
      if (b.size() < addr + 1) return with_reply(need_more());
      const std::size_t len = byte_at(b, addr);
      // The length byte, the name and both port bytes must be in before the name is judged. A
      // length of 0 gets past here and is refused as an empty host.
      if (b.size() < addr + 1 + len + 2) return with_reply(need_more());
      const std::string_view name = b.substr(addr + 1, len);
      if (!valid_utf8(name)) return with_reply(refused("invalid domain"));
      if (!valid_target_host(name)) return with_reply(refused("invalid target host"));
      s.target.host = std::string(name);
      end = addr + 1 + len;
      break;
    }
    case 4: {
      if (b.size() < addr + 16 + 2) return with_reply(need_more());
      unsigned char bytes[16];
      for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(b[addr + i]);
      s.target.host = ipv6_text(bytes);
      end = addr + 16;
      break;
    }
    default: return with_reply(refused("unsupported SOCKS5 address type", kSocks5NoAddressType));
  }
  s.state = State::Ready;
  s.target.port = port_at(b, end);
  s.target.protocol = ProxyKind::Socks5;
  request_end_ = end + 2;
  return with_reply(std::move(s));
}

Step ProxyHandshake::parse_http() {
  const std::string_view b = buffer_;
  // A head that ends exactly at byte 8192 is still accepted. Bytes behind a finished head do not
  // count against the limit.
  const std::size_t look = std::min(b.size(), kHttpHeadLimitBytes);
  // The head ends at its first empty line. A line ends with LF, a CR before
  // it optional, as the first line's end always was: a client that ends its
  // lines with a bare LF is answered at once instead of waiting out its time.
  const std::size_t end = head_end(b.substr(0, look));
  if (end == 0) {
    if (b.size() >= kHttpHeadLimitBytes) return refused("HTTP request head too large");
    return need_more();
  }
  std::string_view line = b.substr(0, b.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only the first two pieces of the first line matter; the HTTP version and the other header
  // lines are not checked.
  auto [method, authority] = method_and_authority(line);
  if (!equals_ignoring_ascii_case(method, "CONNECT")) return refused("only HTTP CONNECT is supported", kHttpNotAllowed);
  std::string host, port;
  // For [::1]:443 the closing bracket is at offset 4, so host becomes ::1 and port 443.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return refused("bad IPv6 authority");
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return refused("missing port");
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed ::1:443 also gives host ::1. An empty host, as in
    // :443, is refused further down by valid_target_host().
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return refused("missing port");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto number = port_text(port);
  if (!number) return refused("bad port");
  // As for a SOCKS name: the bytes go to the server as they came, so they
  // must be UTF-8, never a repaired stand-in.
  if (!valid_utf8(host)) return refused("invalid domain");
  if (!valid_target_host(host)) return refused("invalid target host");
  Step s;
  s.state = State::Ready;
  s.target = ProxyTarget{std::move(host), *number, ProxyKind::HttpConnect};
  request_end_ = end;
  return s;
}

}  // namespace pelko_lib::forwarding
