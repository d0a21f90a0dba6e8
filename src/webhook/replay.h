#pragma once
// Replay of one captured request to an HTTP endpoint on this machine: the
// target rules, the rebuilt request, one 10 s deadline for connecting,
// writing and reading, and the raw response. One replay at a time in the
// process: a `ReplayGuard` holds the claimed flag and frees it on every end
// of the work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace pelko_lib::webhook {

inline constexpr std::chrono::seconds kReplayDeadline{10};
inline constexpr std::size_t kReplayReceiveBytes = 8192;
inline constexpr std::size_t kMaxReplayResponseBytes = 1114112;

// Owns a claim on the replay flag; destroying it frees the flag. Move-only.
class ReplayGuard {
 public:
  // Claims `flag` (false to true); nothing when a replay already runs.
  static std::optional<ReplayGuard> claim(std::shared_ptr<std::atomic<bool>> flag);
  ReplayGuard(ReplayGuard&&) noexcept = default;
  ReplayGuard& operator=(ReplayGuard&&) = delete;
  ~ReplayGuard();

 private:
  explicit ReplayGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Copies of what is replayed: nothing in it refers back to the store.
struct ReplayJob {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string target;
  ReplayGuard guard;
};

struct ReplayResult {
  std::string response_base64;
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;
};

// Blocks for up to the deadline; frees the job's flag before it returns.
Result<ReplayResult> replay_capture(ReplayJob job);

}  // namespace pelko_lib::webhook
