#pragma once
// The store of terminal recordings: one private file "{id}.cast" per
// recording in the folder `recordings` of the configuration folder, holding
// the text the page sent byte for byte. Bounded to the newest 20 files and
// 32 MiB in all; a save or a listing prunes the oldest beyond that and
// removes temporary files an interrupted save left behind.
//
// The four operations take the process-wide recordings lock for all their
// file work, and a lock on the folder against other instances of the
// program, and may run on any thread. A listing reads and checks each file
// once: what it learnt is used again while the file is unchanged (the same
// inode, size, modification and change time), so a save with 20 stored
// recordings reads only what it writes.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recordings/cast_format.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::recordings {

inline constexpr std::size_t kMaxStoredRecordings = 20;
inline constexpr std::uint64_t kMaxStoredRecordingBytes = 32ull * 1024 * 1024;

// What a listing knows of one recording file.
struct RecordingEntry {
  std::filesystem::path path;
  std::optional<Json> summary;  // absent: not a valid recording
  std::uint64_t started_at = 0; // 0 when not valid
  std::uint64_t size = 0;
};

// The recording's fields without its frames, plus `sizeBytes`.
Json recording_summary(const Cast& cast, std::uint64_t size_bytes);

// A standard text form of a UUID: 32 hex digits, hyphenated 8-4-4-4-12,
// that form in braces, or after "urn:uuid:"; digits in either case.
bool is_uuid_text(std::string_view text);

// A mutex that stays broken once a holder ended by an exception, so that no
// later command works on a store left half-changed.
class PoisonableLock {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableLock& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    PoisonableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  // The guard, or "poisoned lock: another task failed inside".
  Result<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// The folder, created owner-only when missing and re-protected on each call.
// (The commands hold it locked against other instances while they work.)
Result<std::filesystem::path> recordings_dir();
Result<std::string> read_recording_file(const std::filesystem::path& path);
// The entries that remain after pruning, newest first.
Result<std::vector<RecordingEntry>> list_and_prune_recordings(const std::filesystem::path& folder);

// The four commands.
Result<void> recording_save(const std::string& raw);
Result<Json> recording_list();
Result<std::string> recording_load(const std::string& id);
Result<void> recording_delete(const std::string& id);

}  // namespace pelko_lib::recordings
