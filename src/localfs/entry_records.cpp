/*
 * Turns file records into JSON and supplies the time, permission and ordering rules that listings
 * are built on. Sorting derives one lower-case key per name and arranges indices by those keys
 * before any entry is moved. Key-making has a plain path for ASCII names and an ICU path for the
 * rest, which falls back to the repaired name when ICU fails.
 */
#include "localfs/entry_records.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "util/utf8.h"

namespace pelko_lib::localfs {

Json to_json(const StatRecord& r) {
  return Json{{"isDir", r.is_dir}, {"size", r.size}, {"mtimeMs", r.mtime_ms}};
}

Json to_json(const ListingEntry& e) {
  return Json{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir},
              {"size", e.size}, {"mtime", e.mtime}, {"perms", e.perms}};
}

Json to_json(const std::vector<ListingEntry>& entries) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

std::uint64_t unix_time_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  // Nanoseconds are cut, not rounded: 1 s and 999999999 ns give 1999.
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

std::uint64_t unix_time_seconds(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

std::string perms_text(std::uint32_t mode) {
  std::string out(9, '-');
  static constexpr char kLetters[] = "rwx";
  // The mask starts at owner read and moves one bit right per character, so 0640 gives
  // "rw-r-----". Bits above these nine are ignored.
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) out[i] = kLetters[i % 3];
  return out;
}

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: listings may run on several pool threads.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  return map.get();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string listing_key(std::string_view name) {
  if (is_ascii(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string text = utf8_repair(name);
  UCaseMap* map = root_case_map();
  // Lower-casing can lengthen a name: ten U+0130 letters take 20 bytes and become 30, more than
  // the 28 reserved here.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; map && attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    // On overflow n holds the full length needed, so the second attempt fits.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return text;  // no case map: compare the name as it is
}

void sort_listing(std::vector<ListingEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(listing_key(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted rather than entries, so keys[i] keeps belonging to entries[i] throughout.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];  // std::string compares as unsigned bytes
  });
  std::vector<ListingEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in the order, so no entry is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace pelko_lib::localfs
