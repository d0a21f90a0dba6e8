#pragma once
// The embedded page: every file of the built interface, Brotli-compressed in
// a table generated at build time, answered with the fallbacks the page
// relies on (an unknown path gets index.html). A file is decoded when asked
// for and shared by every answer that holds it; once WebKit has read the
// last of them the copy is freed (the page keeps what it loaded itself, and
// most files are asked for once per start).
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib::shell {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  const unsigned char* data;
  std::size_t size;       // stored (compressed) bytes
};

// The table generated from the built page (empty when the page was not built).
std::span<const AssetEntry> embedded_assets();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> owner;  // keeps `body` alive, shared with the table
  std::string_view body;
  std::string csp;  // set for HTML files only
};

// Safe to use from any thread; a decoded file lives as long as the last
// answer that holds it.
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries), decoded_(entries.size()) {}

  // "\" becomes "/", a leading "/" is added when missing; the match is exact.
  static std::string normalise(std::string_view path);
  const AssetEntry* find(std::string_view path) const;
  // Decoded bytes of a file, or nothing.
  std::optional<std::string> get(std::string_view path) const;
  // The same, shared with every answer that still holds it (decoded anew
  // only once none does).
  std::shared_ptr<const std::string> decoded(const AssetEntry& entry) const;

  // Answers a request of the page. `csp` is the full policy for HTML pages.
  AssetResponse serve(std::string_view path, const std::string& csp) const;

 private:
  std::span<const AssetEntry> entries_;
  mutable std::mutex decoded_mutex_;
  mutable std::vector<std::weak_ptr<const std::string>> decoded_;  // by entry, decoded_mutex_
};

std::string content_type_for(std::string_view path, std::string_view body);
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace pelko_lib::shell
