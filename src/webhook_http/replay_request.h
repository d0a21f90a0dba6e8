#pragma once
// What a replay sends, decided before any socket is opened: the target URL's
// rules (loopback only, no credentials or fragment), the method and body
// rules, and the HTTP/1.1 request written whole into one buffer with its
// own framing lines and without the hop-by-hop headers. Pure functions.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace pelko_lib::webhook_http {

inline constexpr std::size_t kMaxReplayTargetBytes = 8192;
inline constexpr std::size_t kMaxReplayBodyBytes = 1048576;
inline constexpr std::size_t kMaxReplayHeadBytes = 32768;  // request and header lines, without the blank line

struct ReplayTarget {
  std::string host;  // as the URL parser serialises it: "localhost", dotted IPv4, "[::1]"
  std::uint16_t port = 0;  // never 0
  sockaddr_storage address{};  // the one address to connect to
  socklen_t address_length = 0;
  std::string request_target;  // the path, then "?" and the query when there is one
};

// Fails with "Invalid local URL", "Use an HTTP loopback URL without
// credentials or a fragment", "Only loopback destinations are allowed" or
// "Invalid port", the first rule broken deciding.
Result<ReplayTarget> parse_replay_target(std::string_view target);

// "Unsupported replay method" (not a token, or TRACE/CONNECT in any case),
// then "Body too large".
Result<void> check_replay_method_and_body(std::string_view method, std::string_view body);

// The whole request: request line, Host, Connection: close, Content-Length,
// the captured headers that may travel, the blank line and the body. Header
// values are texts of characters U+0000 to U+00FF (one per captured byte).
// Fails with "Invalid header", "Invalid header byte" or "Replay headers too
// large".
Result<std::string> build_replay_request(const ReplayTarget& target, std::string_view method,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view body);

}  // namespace pelko_lib::webhook_http
