#pragma once
// How a run's output and end reach the page: `exec-output` events, one per
// read, and exactly one `exec-exit`, the last event of the run. The pump of
// a local run and the thread of a remote run are the only emitters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "exec/exec_state.h"
#include "shell/app_handle.h"
#include "util/channel.h"

namespace pelko_lib::exec {

enum class Stream { Stdout, Stderr };

inline constexpr std::size_t kReadChunkBytes = 8192;

// One message on a local run's output queue.
struct RunMessage {
  enum class Kind { Output, Exit } kind;
  Stream stream = Stream::Stdout;  // Output
  std::string bytes;               // Output: 1 to kReadChunkBytes bytes as read
  std::optional<int> code;         // Exit
  std::optional<std::string> signal;
};

// The `exec-output` events of one run. Their members other than the bytes
// are the same for every read of a stream, so they are made once a run
// rather than once a read (a run may emit tens of thousands).
class RunOutputEvents {
 public:
  explicit RunOutputEvents(const std::string& exec_id);
  void emit(const shell::AppHandle& app, Stream stream, std::string_view bytes) const;

 private:
  std::string stdout_members_, stderr_members_;
};
// Removes the run from ExecState, then emits its end. At most one of the
// three fields is set.
void emit_exec_exit(const shell::AppHandle& app, ExecState& state, const std::string& exec_id,
                    std::optional<int> code, std::optional<std::string> signal, std::optional<std::string> error);

// Thread body: emits every queued message in order until the Exit message.
void exec_event_pump(shell::AppHandle app, std::string exec_id, Receiver<RunMessage> output);

}  // namespace pelko_lib::exec
