#pragma once
// What every transport uses to put a session into the registry and to report
// from it: registration with its throughput monitor, `session-output` chunks
// and the one `session-exit`. Callable from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/app_state.h"
#include "shell/app_handle.h"

namespace pelko_lib::sessions {

// What a session's workers own once it is registered.
struct SessionLink {
  std::uint32_t id = 0;
  Receiver<SessionCommand> commands;
  std::optional<Receiver<StartSignal>> start;  // held sessions only
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<ByteCounters> counters;
  std::shared_ptr<FlowGate> flow;
  // When the user last typed into the session (see SessionEntry).
  std::shared_ptr<std::atomic<std::int64_t>> typed_at;
};

// Registers a session under `id` (taken earlier with `next_id`) and starts its
// throughput monitor. `held`: the reader waits for `start_session`.
SessionLink register_session(const shell::AppHandle& app, std::uint32_t id, bool held,
                             std::shared_ptr<ShellPid> shell_pid = nullptr, FlowMarks marks = kTerminalFlowMarks);

// Fresh counters under `id` and a monitor thread that emits
// `session-throughput` once a second until the id leaves the table.
std::shared_ptr<ByteCounters> start_throughput_monitor(const shell::AppHandle& app, std::uint32_t id);

// One read's bytes as `session-output` (see AppHandle::emit_stream), counted on the
// session's gate (until the page acknowledges them). A small read soon after
// the user typed (the echo) leaves at once. Failures are ignored.
void emit_session_output(const shell::AppHandle& app, const SessionLink& link, std::string_view bytes);
// The stream members of a session's `session-output`.
std::string session_members(std::uint32_t id);

// Removes the session and its counters, then emits `session-exit`. Every
// reader calls it exactly once, as its last act.
void emit_session_exit(const shell::AppHandle& app, std::uint32_t id, std::optional<std::string> message);

// A held reader's wait: true when started, false when the start queue closed
// (the session was closed or dropped before it was started).
bool wait_for_start(SessionLink& link);

// Validity of an argument vector: a program and no NUL byte anywhere.
bool valid_session_argv(const std::vector<std::string>& argv);
inline constexpr const char* kBadArgv = "session argv must have a program and contain no NUL bytes";

}  // namespace pelko_lib::sessions
