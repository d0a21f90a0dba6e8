#pragma once
// How a run's output and end reach the page: `exec-output` events of at
// most kReadChunkBytes each, and exactly one `exec-exit`, the last event of
// the run. The pump of a local run and the thread of a remote run are the
// only emitters.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec_state.h"
#include "shell/app_handle.h"
#include "util/channel.h"

namespace pelko_lib::exec {

enum class Stream { Stdout, Stderr };

// The most one `exec-output` event carries.
inline constexpr std::size_t kReadChunkBytes = 8192;
// A local run's pipe is read up to this much at a time (a pipe's usual
// capacity): a child that writes faster than the page takes its output
// leaves fewer, fuller reads, each still emitted in kReadChunkBytes events.
inline constexpr std::size_t kPipeReadBytes = 64 * 1024;

// One message on a local run's output queue.
struct RunMessage {
  enum class Kind { Output, Exit } kind;
  Stream stream = Stream::Stdout;  // Output
  std::string bytes;               // Output: 1 to kPipeReadBytes bytes as read
  std::optional<int> code;         // Exit
  std::optional<std::string> signal;
};

// Read buffers that the pump hands back to a run's readers once emitted, so
// that a run's output costs no allocation a read (nor a free on another
// thread). Holds at most kSpareBuffers; thread-safe.
class ReadBuffers {
 public:
  static constexpr std::size_t kSpareBuffers = 8;
  // An empty buffer, with kPipeReadBytes of room when one was handed back.
  std::string take();
  void give(std::string buffer);

 private:
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

// The `exec-output` events of one run. Their members other than the bytes
// are the same for every read of a stream, so they are made once a run
// rather than once a read (a run may emit tens of thousands).
class RunOutputEvents {
 public:
  explicit RunOutputEvents(const std::string& exec_id);
  void emit(const shell::AppHandle& app, Stream stream, std::string_view bytes) const;
  // What the run's streams have waiting for the page leaves at once.
  void expedite(const shell::AppHandle& app) const;

 private:
  std::string stdout_members_, stderr_members_;
};
// Removes the run from ExecState, then emits its end. At most one of the
// three fields is set.
void emit_exec_exit(const shell::AppHandle& app, ExecState& state, const std::string& exec_id,
                    std::optional<int> code, std::optional<std::string> signal, std::optional<std::string> error);

// Thread body: emits every queued message in order until the Exit message;
// an output's buffer then goes back to `buffers` (when given).
void exec_event_pump(shell::AppHandle app, std::string exec_id, Receiver<RunMessage> output,
                     std::shared_ptr<ReadBuffers> buffers = nullptr);

}  // namespace pelko_lib::exec
