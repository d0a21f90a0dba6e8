#pragma once
// Telling a silently dead SSH link from a quiet one. The reader sends the
// session's keepalives, which the server answers, so while the reader reads
// something arrives at least once an interval; any byte from the server
// proves the link alive. Silence for `kKeepaliveMisses` intervals ends the
// session with `dead_link_message`. While the reader does not read (the page
// is behind) silence proves nothing, and the count starts again afterwards.
// Not thread-safe: it belongs to the session's reader.
#include <chrono>
#include <string>

namespace pelko_lib::transports {

inline constexpr int kKeepaliveMisses = 3;

class LinkWatch {
 public:
  using Clock = std::chrono::steady_clock;
  LinkWatch(std::chrono::seconds interval, Clock::time_point now)
      : limit_(interval * kKeepaliveMisses), last_heard_(now) {}

  void heard(Clock::time_point now) { last_heard_ = now; }
  void not_reading(Clock::time_point now) { last_heard_ = now; }
  bool dead(Clock::time_point now) const { return now - last_heard_ > limit_; }
  std::chrono::seconds limit() const { return limit_; }

 private:
  std::chrono::seconds limit_;
  Clock::time_point last_heard_;
};

// "connection lost: the server did not answer for 90 seconds"
std::string dead_link_message(std::chrono::seconds silence);

}  // namespace pelko_lib::transports
