#pragma once
// The registry of running terminal sessions and their byte counters. Two
// tables, each behind its own mutex; no member holds both locks at once and
// none calls out (emits, does I/O) while holding one. Thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/channel.h"
#include "util/flow_gate.h"
#include "util/result.h"

namespace pelko_lib::sessions {

// A message to a session's command consumer.
struct SessionCommand {
  enum class Kind { Input, Resize, Close };
  Kind kind = Kind::Close;
  std::string data;  // Input
  std::uint16_t cols = 0, rows = 0;  // Resize

  static SessionCommand input(std::string bytes) { return {Kind::Input, std::move(bytes), 0, 0}; }
  static SessionCommand resize(std::uint16_t c, std::uint16_t r) { return {Kind::Resize, {}, c, r}; }
  static SessionCommand close() { return {}; }
};

// The one-shot signal that lets a held reader begin.
struct StartSignal {};

// Totals since creation; updated with single atomic additions, read without a lock.
struct ByteCounters {
  std::atomic<std::uint64_t> up_bytes{0};
  std::atomic<std::uint64_t> down_bytes{0};
};

// The process id of a local shell while its control thread runs.
struct ShellPid {
  std::mutex mutex;
  std::optional<std::uint32_t> pid;
};

struct SessionEntry {
  Sender<SessionCommand> commands;
  std::optional<Sender<StartSignal>> start_signal;
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<ShellPid> shell_pid;  // local sessions only
  // Output sent to the page and not yet acknowledged; the reader's gate.
  std::shared_ptr<FlowGate> flow;
  // When the user last typed into the session (steady clock, ns; 0: never).
  std::shared_ptr<std::atomic<std::int64_t>> typed_at;
};

inline constexpr const char* kNoSuchSession = "no such session";
inline constexpr const char* kClosedChannel = "sending on a closed channel";

class SessionRegistry {
 public:
  // Inserts the entry; one already under `id` is dropped.
  void register_session(std::uint32_t id, SessionEntry entry);
  // Queues a command for a running session ("no such session",
  // "sending on a closed channel").
  Result<void> send(std::uint32_t id, SessionCommand command);
  // Takes the start signal out and sends it; without one it does nothing.
  Result<void> start(std::uint32_t id);
  // Drops a pending start signal, marks the session closing, queues Close
  // and opens the output gate for good, so a paused reader ends too.
  void close(std::uint32_t id);
  // The user typed into the session: its next small output is an echo.
  void note_input(std::uint32_t id);
  // The page consumed `bytes` of the session's output; unknown ids: nothing.
  void acknowledge(std::uint32_t id, std::uint64_t bytes);
  // Removes the session, then its counters (each under its own lock).
  void remove(std::uint32_t id);

  // Fresh counters under `id` (replacing earlier ones).
  std::shared_ptr<ByteCounters> add_counters(std::uint32_t id);
  bool has_counters(std::uint32_t id);

  // Ids of every registered session, in no particular order.
  std::vector<std::uint32_t> ids();

  // (id, holder) of every session that has a shell process id.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<ShellPid>>> shell_pids();

 private:
  std::mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, SessionEntry> sessions_;
  std::mutex throughput_mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<ByteCounters>> throughput_;
};

}  // namespace pelko_lib::sessions
