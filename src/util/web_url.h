#pragma once
// Absolute web addresses read the way browsers read them (the WHATWG URL
// rules), so that what the page shows as a link is what gets opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib {

struct WebUrl {
  std::string scheme;  // lower-case
  bool has_host = false;
  std::string href;  // the serialisation, for http(s) and other special schemes
  // The parts of a special, non-file URL as serialised (percent-encoded);
  // empty for other schemes. `port` is absent when the URL gives none or
  // gives the scheme's default; `query` and `fragment` are absent when the
  // URL has no "?" or "#" and present (perhaps empty) otherwise.
  std::string username;
  std::string password;
  std::string host;  // a lower-case domain, a dotted IPv4 address, or an IPv6 address in brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Nothing when the text is not an absolute URL. Non-special schemes
// ("mailto:", "javascript:") are accepted with only their scheme read.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace pelko_lib
