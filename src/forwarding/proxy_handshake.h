#pragma once
// The server side of the proxy handshakes a dynamic forward speaks: SOCKS4
// and 4a, SOCKS5 (CONNECT, no authentication) and HTTP CONNECT. A pure
// byte machine: the relay feeds it what each client sent so far and sends
// what it answers; nothing here touches a socket. Not thread-safe: one per
// client.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko_lib::forwarding {

enum class ProxyKind { Socks5, Socks4, HttpConnect };

// Where the client wants to go, and which protocol's final reply it expects.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
  ProxyKind protocol = ProxyKind::Socks5;
};

// The final replies, sent once the channel to the target opened or not.
std::string_view proxy_success_reply(ProxyKind kind);
std::string_view proxy_failure_reply(ProxyKind kind);

// 1 to 255 bytes, no control character (U+0000..U+001F, U+007F..U+009F).
// `host` is valid UTF-8.
bool valid_target_host(std::string_view host);

// RFC 5952 text of 16 address bytes (IPv4-mapped as ::ffff:a.b.c.d).
std::string ipv6_text(const unsigned char (&bytes)[16]);

inline constexpr std::size_t kSocks4UserIdLimit = 256;
inline constexpr std::size_t kSocks4HostLimit = 255;
inline constexpr std::size_t kHttpHeadLimitBytes = 8192;

class ProxyHandshake {
 public:
  enum class State { NeedMore, Ready, Refused };
  struct Step {
    State state = State::NeedMore;
    std::string reply;   // bytes to send now: the SOCKS5 method answer, or a refusal
    ProxyTarget target;  // Ready
    std::string reason;  // Refused: why (never shown; for tests and logs)
  };

  // Adds the bytes that arrived and says what to do. After Ready or Refused
  // it must not be fed again.
  Step feed(std::string_view bytes);
  // After Ready: the bytes that came after the request, for the tunnel.
  std::string take_rest();

 private:
  Step parse();
  Step parse_socks4();
  Step parse_socks5();
  Step parse_http();
  std::string buffer_;
  std::size_t request_end_ = 0;
  bool method_answered_ = false;
};

}  // namespace pelko_lib::forwarding
