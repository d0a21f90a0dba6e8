/*
 * Ties a session's worker to the registry and the page. `register_session` makes the queues and
 * splits them: the registry's entry keeps the sending ends and the returned link the receiving
 * ones, while both share the closing flag, flow gate and typing time. Output is counted, then put
 * on the gate, then emitted. `emit_session_exit` takes the id out of the registry, which also ends
 * the monitor thread.
 */
#include "sessions/session_events.h"

#include <chrono>
#include <thread>


namespace pelko_lib::sessions {
using namespace std::chrono_literals;

SessionLink register_session(const shell::AppHandle& app, std::uint32_t id, bool held,
                             std::shared_ptr<ShellPid> shell_pid, FlowMarks marks) {
  auto& state = app.state<AppState>();
  SessionLink link;
  link.id = id;
  auto [tx, rx] = make_channel<SessionCommand>();
  link.commands = std::move(rx);
  link.closing = std::make_shared<std::atomic<bool>>(false);
  link.flow = std::make_shared<FlowGate>(marks);
  link.typed_at = std::make_shared<std::atomic<std::int64_t>>(0);
  SessionEntry entry{std::move(tx), std::nullopt, link.closing, std::move(shell_pid), link.flow, link.typed_at};
  // When not held, `link.start` stays empty and `wait_for_start` returns true at once.
  if (held) {
    auto [start_tx, start_rx] = make_channel<StartSignal>();
    entry.start_signal.emplace(std::move(start_tx));
    link.start.emplace(std::move(start_rx));
  }
  state.sessions.register_session(id, std::move(entry));
  link.counters = start_throughput_monitor(app, id);
  return link;
}

std::shared_ptr<ByteCounters> start_throughput_monitor(const shell::AppHandle& app, std::uint32_t id) {
  auto counters = app.state<AppState>().sessions.add_counters(id);
  std::thread([app, id, counters] {
    std::uint64_t previous_up = 0, previous_down = 0;
    for (;;) {
      std::this_thread::sleep_for(1s);
      // The detached thread ends here, up to a second after the id is removed; bytes counted since
      // its last report are not emitted.
      if (!app.state<AppState>().sessions.has_counters(id)) return;
      std::uint64_t up = counters->up_bytes.load(std::memory_order_relaxed);
      std::uint64_t down = counters->down_bytes.load(std::memory_order_relaxed);
      (void)app.emit("session-throughput", Json{{"id", id},
                                                {"upBytes", up},
                                                {"downBytes", down},
                                                {"upRate", up >= previous_up ? up - previous_up : 0},
                                                {"downRate", down >= previous_down ? down - previous_down : 0}});
      previous_up = up;
      previous_down = down;
    }
  }).detach();
  return counters;
}

namespace {

// A small read this soon after the user typed is taken for the echo: it
// leaves at once, ahead of other streams' bulk output. A flood the typing
// started reads in large pieces and goes the usual way.
constexpr auto kEchoWindow = 250ms;
constexpr std::size_t kEchoReadBytes = 4096;

// `typed_at` holds the raw steady-clock ticks that `note_input` stores, so both must use the same
// clock; zero means nothing was typed yet. A 4096-byte read 100 ms after typing counts as an echo;
// a 4097-byte read, or one 250 ms after, does not.
bool is_echo(const SessionLink& link, std::size_t bytes) {
  if (!link.typed_at || bytes > kEchoReadBytes) return false;
  std::int64_t typed = link.typed_at->load(std::memory_order_relaxed);
  if (typed == 0) return false;
  auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(typed);
  return since < kEchoWindow;
}

}  // namespace

void emit_session_output(const shell::AppHandle& app, const SessionLink& link, std::string_view bytes) {
  link.counters->down_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  // Counted before the emit, so the page cannot acknowledge bytes the gate has not yet seen.
  link.flow->sent(bytes.size());
  (void)app.emit_stream("session-output", session_members(link.id), bytes, is_echo(link, bytes.size()));
}

std::string session_members(std::uint32_t id) { return "\"id\":" + std::to_string(id); }

void emit_session_exit(const shell::AppHandle& app, std::uint32_t id, std::optional<std::string> message) {
  // Removed first, so the session is already out of the registry when the page hears of its exit.
  app.state<AppState>().sessions.remove(id);
  (void)app.emit("session-exit", Json{{"id", id}, {"message", message ? Json(*message) : Json()}});
}

bool wait_for_start(SessionLink& link) {
  if (!link.start) return true;
  bool started = link.start->recv().has_value();
  // The receiver serves one wait: a later call returns true without waiting, whatever this one
  // gave.
  link.start.reset();
  return started;
}

// Only the program must be non-empty: {"sh", ""} passes, {""} does not.
bool valid_session_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return false;
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return false;
  return true;
}

}  // namespace pelko_lib::sessions
