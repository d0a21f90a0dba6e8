#pragma once
// The audit log: `audit.log` in the configuration folder, one compact JSON
// object per line with the core's time stamp `ts` (whole seconds since
// 1970). Appends never truncate; reads are tolerant: only a missing,
// unreadable or non-UTF-8 file reads as empty, and only lines that are not
// JSON are skipped. Stateless; callers run on the documents' serial lane.
#include <cstdint>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::vault {

inline constexpr const char* kAuditLogFile = "audit.log";

Result<void> audit_append(const Json& event, std::uint64_t ts);
// The last `limit` entries, oldest first; the limit applies after parsing.
Result<Json> audit_read(std::uint64_t limit);
// A log that cannot be removed, or none, is no failure.
Result<void> audit_clear();

}  // namespace pelko_lib::vault
