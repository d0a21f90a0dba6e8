#pragma once
// The pure half of reading a tunnel program's output: splitting bytes into
// lines and picking the public URL out of one line. No I/O, no state beyond
// a LineSplitter's unfinished line.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib::quick_tunnel {

inline constexpr const char* kDefaultHostSuffix = ".trycloudflare.com";
// A line longer than this is handed on in pieces of this size, so output
// without line feeds cannot grow a reader's memory without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The suffix the URL rule uses: `configured` when it is a text beginning
// with ".", else the service's default.
std::string host_suffix_or_default(const std::optional<std::string>& configured);

// "https://{label}{suffix}" when the first "https://" of the line is
// followed, at the first occurrence of `suffix` after it, by a non-empty
// label of ASCII letters, digits and "-" only; nothing otherwise (later
// occurrences in the line are not tried).
std::optional<std::string> extract_quick_tunnel_url(std::string_view line, std::string_view suffix);

// Cuts a byte stream into lines: each ends at a line feed, which is removed
// with a carriage return before it; bytes that are not UTF-8 become U+FFFD.
// `finish` hands on an unfinished last line.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  void feed(std::string_view bytes, const Sink& sink);
  void finish(const Sink& sink);

 private:
  void emit(const Sink& sink);
  std::string pending_;
};

}  // namespace pelko_lib::quick_tunnel
