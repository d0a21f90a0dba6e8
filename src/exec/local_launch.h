#pragma once
// The local launch of a command run: starts the child (its own process
// group, pipes for its output and, with standard input open, for its input)
// and the run's threads: the standard-input writer, one reader per output
// pipe and the waiter. None of them emits events or touches ExecState; the
// pump, started by exec_run after registration, does.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/exec_state.h"
#include "exec/run_events.h"
#include "util/channel.h"
#include "util/result.h"

namespace pelko_lib::exec {

// Output held between the readers and the pump, in chunks: a reader waits
// (and so, through its pipe, does the child) while this many are queued.
// The flow gate stops the readers well before.
inline constexpr std::size_t kOutputQueueChunks = 1024;
// The waiter is woken by the child's end (its exit descriptor); without
// one, it looks this often.
inline constexpr auto kWaiterPoll = std::chrono::milliseconds(10);
// After the child has ended, how long the readers may still take to reach
// the end of the pipes (a background process may hold them open for ever).
// Time the page is behind does not count: what the child wrote before it
// ended is always reported before the end.
inline constexpr auto kOutputGrace = std::chrono::milliseconds(500);

struct LocalLaunch {
  Receiver<RunMessage> output;
  std::shared_ptr<LocalChild> child;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ReadBuffers> buffers;  // for the pump to hand back
};

// Fails with "spawn {program}: {cause}" and leaves no process or thread.
// The pipe readers read only while `flow` is open and count what they read
// on it.
Result<LocalLaunch> spawn_local_exec(const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::unordered_map<std::string, std::string>* env,
                                     std::optional<Receiver<Frame>> input, std::shared_ptr<FlowGate> flow);

}  // namespace pelko_lib::exec
