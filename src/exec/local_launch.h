#pragma once
// The local launch of a command run: starts the child (its own process
// group, pipes for its output and, with standard input open, for its input)
// and the run's threads: the standard-input writer and one reader per output
// pipe, which emits what it reads itself: no queue and no thread between the
// pipe and the page, whose hand-off woke one more thread a read. The waiter,
// which reports the end and so removes the run from ExecState, is started by
// exec_run once the run is registered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/exec_state.h"
#include "exec/run_events.h"
#include "shell/app_handle.h"
#include "util/channel.h"
#include "util/result.h"

namespace pelko_lib::exec {

// The waiter is woken by the child's end (its exit descriptor); without
// one, it looks this often.
inline constexpr auto kWaiterPoll = std::chrono::milliseconds(10);
// After the child has ended, how long the readers may still take to reach
// the end of the pipes (a background process may hold them open for ever).
// Time the page is behind does not count: what the child wrote before it
// ended is always reported before the end.
inline constexpr auto kOutputGrace = std::chrono::milliseconds(500);

struct LocalLaunch {
  std::shared_ptr<LocalChild> child;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Starts the waiter; called once, after the run's registration, so that
  // its end (which removes the run) can never come before it.
  std::function<void()> watch_end;
};

// Fails with "spawn {program}: {cause}" and leaves no process or thread.
// The pipe readers read only while `flow` is open, count what they read on
// it and emit it as the run `exec_id`'s output, as text where `text` (see
// RunOutputEvents). With `keep_last` (bytes; 0: off) the page keeps only
// what the last that many bytes of each stream make: while it is behind the
// readers go on reading, keep only those and drop the rest (and say so), so
// the child never waits for the page; memory stays bounded by the window.
Result<LocalLaunch> spawn_local_exec(const shell::AppHandle& app, const std::string& exec_id,
                                     const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::unordered_map<std::string, std::string>* env,
                                     std::optional<Receiver<Frame>> input, std::shared_ptr<FlowGate> flow,
                                     bool text = false, std::size_t keep_last = 0);

}  // namespace pelko_lib::exec
