#pragma once
// The embedded page: every file of the built interface, Brotli-compressed in
// a table generated at build time, answered with the fallbacks the page
// relies on (an unknown path gets index.html).
#include <cstddef>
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
  std::string body;
  std::string csp;  // set for HTML files only
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // "\" becomes "/", a leading "/" is added when missing; the match is exact.
  static std::string normalise(std::string_view path);
  const AssetEntry* find(std::string_view path) const;
  // Decoded bytes of a file, or nothing.
  std::optional<std::string> get(std::string_view path) const;

  // Answers a request of the page. `csp` is the full policy for HTML pages.
  AssetResponse serve(std::string_view path, const std::string& csp) const;

 private:
  std::span<const AssetEntry> entries_;
};

std::string content_type_for(std::string_view path, std::string_view body);
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace pelko_lib::shell
