#pragma once
// The in-memory capture store: at most 100 records and 8 MiB of accounted
// bytes after any insertion, oldest evicted first, ids never reused, and an
// epoch that a delete-all advances so that requests accepted before it are
// not stored. Not thread-safe by itself: `LockedCaptureStore` pairs it with
// its lock, and every caller holds that lock for its whole use.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "webhook_http/capture_request.h"

namespace pelko_lib::webhook {

using webhook_http::CapturedRequest;

inline constexpr std::size_t kMaxCaptureRecords = 100;
inline constexpr std::uint64_t kMaxStoredBytes = 8388608;

struct CaptureRecord {
  std::string method;  // summary copies of the request's method and path
  std::string path;
  std::uint64_t id = 0;
  std::uint64_t timestamp = 0;  // wall-clock ms since 1970 at the accept
  std::uint64_t duration_ms = 0;
  std::uint64_t body_bytes = 0;
  CapturedRequest request;
  std::uint64_t accounted_size = 0;
};

// Body bytes, the method and path twice (summary and request), and every
// header's name and value, all as stored (UTF-8) byte lengths.
std::uint64_t accounted_size(const CapturedRequest& request);

struct CaptureStore {
  std::deque<CaptureRecord> records;  // oldest first
  std::uint64_t stored_bytes = 0;
  std::uint64_t last_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t evicted = 0;

  // Evicts from the front until the new record fits, then appends it under
  // the next id. The store may end empty before it, never refuses it.
  void store_capture(CapturedRequest request, std::uint64_t timestamp, std::uint64_t duration_ms);
  const CaptureRecord* find(std::uint64_t id) const;
  void erase(std::uint64_t id);  // an unknown id changes nothing
  void clear();                  // delete-all: empties, resets the counts, advances the epoch
};

struct LockedCaptureStore {
  std::mutex mutex;
  CaptureStore store;
};

}  // namespace pelko_lib::webhook
