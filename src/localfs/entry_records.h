#pragma once
// The two records in which files are described to the page, local and remote
// alike, and the one order of every directory listing. Plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace pelko_lib::localfs {

// One path: the result of `local_stat`.
struct StatRecord {
  bool is_dir = false;
  std::uint64_t size = 0;       // 0 for a folder
  std::uint64_t mtime_ms = 0;   // 0: no usable time
};

// One member of a folder: an element of a listing.
struct ListingEntry {
  std::string name;
  std::string path;
  bool is_dir = false;          // the member itself; links are not folders
  std::uint64_t size = 0;       // 0 for a folder
  std::uint64_t mtime = 0;      // whole seconds; 0: no usable time
  std::string perms;            // nine rwx characters
};

Json to_json(const StatRecord& record);   // {isDir, size, mtimeMs}
Json to_json(const ListingEntry& entry);  // {name, path, is_dir, size, mtime, perms}
Json to_json(const std::vector<ListingEntry>& entries);

// Times since 1970-01-01 UTC, truncated; 0 for earlier instants.
std::uint64_t unix_time_ms(std::int64_t seconds, std::int64_t nanoseconds);
std::uint64_t unix_time_seconds(std::int64_t seconds);

// "rwxr-x---": the nine permission bits of `mode`, "-" where one is missing.
std::string perms_text(std::uint32_t mode);

// The full Unicode default lower-case mapping of a UTF-8 name (final sigma
// included); the listing compares these keys byte by byte.
std::string listing_key(std::string_view name);

// Stable: folders first, then by `listing_key`, ties in arrival order.
void sort_listing(std::vector<ListingEntry>& entries);

}  // namespace pelko_lib::localfs
