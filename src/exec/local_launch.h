#pragma once
// The local launch of a command run: starts the child (its own process
// group, pipes for its output and, with standard input open, for its input),
// the standard-input writer, and the run's one thread, which waits on both
// output pipes and the child's end at once, emits what it reads itself (no
// queue and no thread between the pipe and the page) and reports the end.
// That thread, which so removes the run from ExecState, is started by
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

// The run's thread is woken by the child's end (its exit descriptor);
// without one, it looks this often.
inline constexpr auto kExitPoll = std::chrono::milliseconds(10);
// After the child has ended, how long the pipes may still take to reach
// their end (a background process may hold them open for ever).
// Time the page is behind does not count: what the child wrote before it
// ended is always reported before the end.
inline constexpr auto kOutputGrace = std::chrono::milliseconds(500);

struct LocalLaunch {
  std::shared_ptr<LocalChild> child;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Starts the run's thread; called once, after the run's registration, so
  // that its end (which removes the run) can never come before it.
  std::function<void()> watch_end;
};

// Fails with "spawn {program}: {cause}" and leaves no process or thread.
// The pipes are read only while `flow` is open; what is read is counted on
// it and emitted as the run `exec_id`'s output, as text where `text` (see
// RunOutputEvents). With `keep_last` (bytes; 0: off) the page keeps only
// what the last that many bytes of each stream make: while it is behind the
// run goes on reading, keep only those and drop the rest (and say so), so
// the child never waits for the page; memory stays bounded by the window.
Result<LocalLaunch> spawn_local_exec(const shell::AppHandle& app, const std::string& exec_id,
                                     const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::unordered_map<std::string, std::string>* env,
                                     std::optional<Receiver<Frame>> input, std::shared_ptr<FlowGate> flow,
                                     bool text = false, std::size_t keep_last = 0);

}  // namespace pelko_lib::exec
