#pragma once
// Absolute web addresses read the way browsers read them (the WHATWG URL
// rules), so that what the page shows as a link is what gets opened.
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib {

struct WebUrl {
  std::string scheme;  // lower-case
  bool has_host = false;
  std::string href;  // the serialisation, for http(s) and other special schemes
};

// Nothing when the text is not an absolute URL. Non-special schemes
// ("mailto:", "javascript:") are accepted with only their scheme read.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace pelko_lib
