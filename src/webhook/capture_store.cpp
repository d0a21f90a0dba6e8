/*
 * Keeps captured requests in arrival order under a count bound and a byte bound. Each record
 * carries the size it was charged, so removing it takes exactly that amount off the running total.
 */
#include "webhook/capture_store.h"

#include <algorithm>

namespace pelko_lib::webhook {

std::uint64_t accounted_size(const CapturedRequest& request) {
  std::uint64_t size = request.body.size() + 2 * (request.method.size() + request.path.size());
  for (const auto& [name, value] : request.headers) size += name.size() + value.size();
  return size;
}

void CaptureStore::store_capture(CapturedRequest request, std::uint64_t timestamp, std::uint64_t duration_ms) {
  const std::uint64_t size = accounted_size(request);
  // The count test uses >= because the new record is still to come: with 100 held, one goes first.
  // A byte total of exactly kMaxStoredBytes still fits.
  while (!records.empty() && (records.size() >= kMaxCaptureRecords || stored_bytes + size > kMaxStoredBytes)) {
    stored_bytes -= records.front().accounted_size;
    records.pop_front();
    ++evicted;
  }
  CaptureRecord record;
  // These copies and the body size must be taken before the request is moved into the record.
  record.method = request.method;
  record.path = request.path;
  record.id = ++last_id;
  record.timestamp = timestamp;
  record.duration_ms = duration_ms;
  record.body_bytes = request.body.size();
  record.request = std::move(request);
  record.accounted_size = size;
  stored_bytes += size;
  records.push_back(std::move(record));
}

// The pointer leads into the deque, so it must not be used after a later removal.
const CaptureRecord* CaptureStore::find(std::uint64_t id) const {
  auto it = std::find_if(records.begin(), records.end(), [&](const CaptureRecord& r) { return r.id == id; });
  return it == records.end() ? nullptr : &*it;
}

void CaptureStore::erase(std::uint64_t id) {
  auto it = std::find_if(records.begin(), records.end(), [&](const CaptureRecord& r) { return r.id == id; });
  if (it == records.end()) return;
  stored_bytes -= it->accounted_size;
  records.erase(it);
}

void CaptureStore::clear() {
  // last_id stays as it is, so ids go on rising after a delete-all.
  records.clear();
  stored_bytes = 0;
  evicted = 0;
  ++epoch;
}

}  // namespace pelko_lib::webhook
