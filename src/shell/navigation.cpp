#include "shell/navigation.h"

#include "shell/transport.h"
#include "util/web_url.h"

namespace pelko_lib::shell {
namespace {

bool is_web_link(std::string_view uri) {
  auto url = parse_web_url(uri);
  return url && (url->scheme == "http" || url->scheme == "https") && url->has_host;
}

}  // namespace

NavigationVerdict navigation_verdict(const NavigationRequest& request) {
  if (request.link_clicked && is_web_link(request.uri)) return NavigationVerdict::OpenExternally;
  if (request.new_window) return NavigationVerdict::Refuse;
  // Only a frame inside a document can hold "about:srcdoc" (a top-level
  // navigation to it is refused by the engine itself); it gets none of our
  // scripts, and refusing it would leave the page's own frames never loading.
  if (request.uri == "about:srcdoc") return NavigationVerdict::Load;
  return is_own_origin(request.uri) ? NavigationVerdict::Load : NavigationVerdict::Refuse;
}

std::string external_address(std::string_view uri) {
  auto url = parse_web_url(uri);
  return url ? url->href : std::string(uri);
}

}  // namespace pelko_lib::shell
