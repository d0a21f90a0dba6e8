/*
 * Prepares a replay in two halves: parse_replay_target turns a URL into a socket address, and
 * build_replay_request turns a captured request into the bytes to send there. The host is matched
 * against literal loopback forms without a name lookup, so the address that was checked is the one
 * stored. The builder writes its own framing lines, then filters the captured headers by a fixed
 * list and by the names their Connection headers give. It does not check the method or the body
 * size and relies on check_replay_method_and_body for that.
 */
#include "webhook_http/replay_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/utf8.h"
#include "util/web_url.h"
#include "webhook_http/capture_request.h"

namespace pelko_lib::webhook_http {
namespace {

constexpr std::string_view kInvalidUrl = "Invalid local URL";
constexpr std::string_view kNotPlainHttp = "Use an HTTP loopback URL without credentials or a fragment";
constexpr std::string_view kNotLoopback = "Only loopback destinations are allowed";

// Applied to the raw text before parsing, because URL parsers following the WHATWG rules drop tabs
// and newlines and read a backslash in an http URL as a slash. Bytes from 0x80 up are left to the
// parser.
bool refused_byte(unsigned char b) { return b <= 0x20 || b == 0x5c || b == 0x7f; }

// inet_pton accepts no brackets, so "[::1]" must become "::1".
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

template <class Address>
void set_address(ReplayTarget& t, const Address& a) {
  std::memcpy(&t.address, &a, sizeof a);
  // The length is that of the concrete IPv4 or IPv6 structure, not of the larger storage it is
  // copied into.
  t.address_length = sizeof a;
}

void set_ipv4(ReplayTarget& t, in_addr address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // t.port must be set before the address is built; a later change to it would not reach the
  // socket address.
  a.sin_port = htons(t.port);
  a.sin_addr = address;
  set_address(t, a);
}

// Fixes the address for a loopback host; false for every other host.
bool loopback_address(ReplayTarget& t) {
  if (t.host == "localhost") {
    set_ipv4(t, in_addr{htonl(INADDR_LOOPBACK)});
    return true;
  }
  const std::string bare(strip_brackets(t.host));
  in_addr v4{};
  // The parser has already written any IPv4 host in dotted decimal.
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return false;
    set_ipv4(t, v4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(t.port);
    a.sin6_addr = v6;
    set_address(t, a);
    return true;
  }
  return false;
}

// Expects a lower-case name, as the comparison is exact. Host and Content-Length are here because
// the builder writes its own, Transfer-Encoding because the captured body is already joined from
// its chunks.
bool never_passed_on(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "connection",          "content-length",      "expect",           "host",
      "keep-alive",          "proxy-authenticate",  "proxy-authorization", "proxy-connection",
      "te",                  "trailer",             "transfer-encoding", "upgrade"};
  return std::find(kNames.begin(), kNames.end(), lower_name) != kNames.end();
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_start_white_space(text);
  // From the end: step back over whole characters while they are white space.
  while (!text.empty()) {
    // Bytes of the form 10xxxxxx continue a character. For a text ending in C2 A0, start moves
    // from A0 back to C2, and the pair is judged as U+00A0.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const auto c = decode_utf8_at(text, start);
    if (!c.valid || start + c.length != text.size() || !is_white_space(c.value)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The names that the captured Connection headers ask to drop.
std::vector<std::string> connection_tokens(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    // Every Connection header contributes: "close, X-Foo" adds "close" and "x-foo".
    if (!equals_ignoring_ascii_case(name, "connection")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      tokens.push_back(ascii_lower(trim_white_space(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Each character of the value as the one byte of the same number.
Result<std::string> value_bytes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto c = decode_utf8_at(value, i);
    // Reverses latin1_to_utf8: C3 A9 becomes the single byte E9 again. A character above U+00FF
    // has no such byte and fails.
    if (!c.valid || c.value > 0xff) return fail("Invalid header byte");
    out += char(static_cast<unsigned char>(c.value));
    i += c.length;
  }
  return out;
}

}  // namespace

Result<ReplayTarget> parse_replay_target(std::string_view target) {
  if (target.size() > kMaxReplayTargetBytes) return fail(std::string(kInvalidUrl));
  if (std::any_of(target.begin(), target.end(), [](char c) { return refused_byte(static_cast<unsigned char>(c)); }))
    return fail(std::string(kInvalidUrl));
  auto url = parse_web_url(target);
  if (!url) return fail(std::string(kInvalidUrl));
  // The fragment is tested for presence, not content.
  if (url->scheme != "http" || !url->username.empty() || !url->password.empty() || url->fragment)
    return fail(std::string(kNotPlainHttp));
  ReplayTarget t;
  t.host = url->host;
  // Set before loopback_address, which copies the port into the socket address. Port 0 is reported
  // only after the host has passed.
  t.port = url->port.value_or(*default_port("http"));
  if (!loopback_address(t)) return fail(std::string(kNotLoopback));
  if (t.port == 0) return fail("Invalid port");
  t.request_target = url->path;
  if (url->query) t.request_target += "?" + *url->query;
  return t;
}

Result<void> check_replay_method_and_body(std::string_view method, std::string_view body) {
  // The token rule keeps spaces and line breaks out of the request line, where the method is
  // written unchanged.
  if (!is_token(method) || equals_ignoring_ascii_case(method, "TRACE") || equals_ignoring_ascii_case(method, "CONNECT"))
    return fail("Unsupported replay method");
  if (body.size() > kMaxReplayBodyBytes) return fail("Body too large");
  return {};
}

Result<std::string> build_replay_request(const ReplayTarget& target, std::string_view method,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target.request_target).append(" HTTP/1.1\r\n");
  // The port is written even when it is 80, and an IPv6 host keeps its brackets: "[::1]:80".
  out.append("Host: ").append(target.host).append(":").append(std::to_string(target.port)).append("\r\n");
  out.append("Connection: close\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Collected before the loop because a Connection header may follow the headers it names.
  const auto dropped = connection_tokens(headers);
  for (const auto& [name, value] : headers) {
    const std::string lower_name = ascii_lower(name);
    if (never_passed_on(lower_name) || std::find(dropped.begin(), dropped.end(), lower_name) != dropped.end())
      continue;
    // Refuses control bytes such as CR and LF in a value, which would otherwise begin a new line
    // in the request.
    if (!parse_header_line(name + ":" + value)) return fail(std::string(kInvalidHeaderText));
    auto bytes = value_bytes(value);
    if (!bytes) return fail(bytes.error());
    out.append(name).append(": ").append(*bytes).append("\r\n");
  }
  // Measured before the body is added, so only the head counts.
  if (out.size() > kMaxReplayHeadBytes) return fail("Replay headers too large");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace pelko_lib::webhook_http
