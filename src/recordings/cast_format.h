#pragma once
// The terminal recording document and its strict validating reader. The
// reader is pure (no files, no locks, no shared state); the record it yields
// is a plain value owned by its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace pelko_lib::recordings {

inline constexpr std::size_t kMaxRecordingTextBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxRecordingFrameBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxRecordingFrames = 20000;
inline constexpr std::size_t kMaxRecordingIdChars = 80;
inline constexpr std::size_t kMaxRecordingHostChars = 512;
inline constexpr std::uint64_t kMaxStartedAtMs = 8'640'000'000'000'000;
inline constexpr std::uint64_t kMaxDurationMs = 86'400'000;

inline constexpr std::string_view kTooLarge = "Recording is too large";
inline constexpr std::string_view kInvalidFormat = "Invalid cast format";
inline constexpr std::string_view kInvalidMetadata = "Invalid recording metadata";
inline constexpr std::string_view kInvalidFrame = "Invalid recording frame";
inline constexpr std::string_view kInvalidBytes = "Invalid cast bytes";

struct Frame {
  std::uint64_t t_offset_ms = 0;
  std::string bytes;  // Base64 text as given; decoded only to check it
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct Cast {
  std::uint8_t version = 0;
  std::string id;
  std::string source;
  std::optional<std::string> host;
  std::uint64_t started_at = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t duration_ms = 0;
  bool truncated = false;
  std::vector<Frame> frames;
};

// 1 to 80 characters, each an ASCII letter, a digit or "-". Such an id is
// also always a safe single file name.
bool valid_recording_id(std::string_view id);

// Checks the text in order (size, shape, metadata, frames) and stops at the
// first failure, whose text names that step.
Result<Cast> parse_cast_recording(std::string_view text);

}  // namespace pelko_lib::recordings
