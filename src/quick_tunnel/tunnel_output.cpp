/*
 * Turns raw output bytes into lines and finds the tunnel's address in a line. A line may arrive
 * over several feeds, so its start waits in the splitter until a line feed, the size limit or the
 * final call hands it on.
 */
#include "quick_tunnel/tunnel_output.h"

#include "util/utf8.h"

namespace pelko_lib::quick_tunnel {
namespace {
constexpr std::string_view kScheme = "https://";

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::string host_suffix_or_default(const std::optional<std::string>& configured) {
  if (configured && !configured->empty() && configured->front() == '.') return *configured;
  return kDefaultHostSuffix;
}

std::optional<std::string> extract_quick_tunnel_url(std::string_view line, std::string_view suffix) {
  auto start = line.find(kScheme);
  if (start == std::string_view::npos || suffix.empty()) return std::nullopt;
  std::string_view after = line.substr(start + kScheme.size());
  auto end = after.find(suffix);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string_view label = after.substr(0, end);
  for (char c : label)
    if (!label_char(c)) return std::nullopt;
  std::string url(kScheme);
  url += label;
  url += suffix;
  return url;
}

void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    // pending_ never exceeds the limit, so this cannot wrap; at 0 the next non-empty piece first
    // hands on the full buffer.
    std::size_t room = kMaxLineBytes - pending_.size();
    if (piece.size() > room) {
      pending_.append(piece.substr(0, room));
      bytes.remove_prefix(room);
      emit(sink);
      continue;
    }
    pending_.append(piece);
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(sink);
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (!pending_.empty()) emit(sink);
}

void LineSplitter::emit(const Sink& sink) {
  std::string line = valid_utf8(pending_) ? std::move(pending_) : utf8_repair(pending_);
  // A moved-from string has no promised content, so it is cleared explicitly.
  pending_.clear();
  sink(line);
}

}  // namespace pelko_lib::quick_tunnel
