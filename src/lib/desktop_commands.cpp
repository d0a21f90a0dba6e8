// What a page cannot do by itself on the desktop: the blur setting, opening
// web links and the support mail, and a TCP latency probe.
#include <unistd.h>

#include <chrono>

#include "lib/bridge.h"
#include "platform/open_url.h"
#include "platform/tcp.h"
#include "util/web_url.h"

#ifndef PELKO_SUPPORT_EMAIL
#define PELKO_SUPPORT_EMAIL "support@pelko.app"
#endif

namespace pelko_lib::lib {
namespace {

constexpr auto kLatencyConnectLimit = std::chrono::seconds(5);

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F arrive as C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

Result<Json> open_external(const std::string& url) {
  if (has_control_character(url)) return fail("invalid web url");
  auto parsed = parse_web_url(url);
  if (!parsed) return fail("invalid web url");
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->has_host)
    return fail("only http(s) urls allowed");
  if (auto r = platform::open_url(parsed->href); !r) return fail(r.error());
  return Json();
}

Result<Json> tcp_latency(const std::string& host, std::uint16_t port) {
  auto addresses = platform::resolve(host, port);
  if (!addresses) return fail("resolve " + host + ": " + addresses.error());
  if (addresses->empty()) return fail("no address for " + host);
  auto start = std::chrono::steady_clock::now();
  auto fd = platform::connect_with_timeout(addresses->front(), kLatencyConnectLimit);
  if (!fd) return fail(fd.error());
  close(*fd);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Json(std::uint64_t(elapsed.count()));
}

// The blur effect has no counterpart on this desktop: accepted, no effect.
const BodyRegistration set_blur{"set_blur", [](const Call&) -> Result<Json> { return Json(); }};

const BodyRegistration open_external_body{"open_external", [](const Call& c) { return open_external(c.args.text("url")); }};

const BodyRegistration open_support_email{"open_support_email", [](const Call&) -> Result<Json> {
  if (auto r = platform::open_url("mailto:" PELKO_SUPPORT_EMAIL); !r) return fail(r.error());
  return Json();
}};

const BodyRegistration tcp_latency_body{"tcp_latency", [](const Call& c) {
  return tcp_latency(c.args.text("host"), c.args.u16("port"));
}};

}  // namespace
}  // namespace pelko_lib::lib
