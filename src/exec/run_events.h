#pragma once
// How a run's output and end reach the page: `exec-output` events of at
// most kReadChunkBytes each, and exactly one `exec-exit`, the last event of
// the run. The thread of a run (local: its output, then its end once both
// pipes have stopped) is the only emitter.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "exec/exec_state.h"
#include "shell/app_handle.h"

namespace pelko_lib::exec {

enum class Stream { Stdout, Stderr };

// The most one `exec-output` event carries.
inline constexpr std::size_t kReadChunkBytes = 8192;
// A local run's pipe is read up to this much at a time (a pipe's usual
// capacity): a child that writes faster than the page takes its output
// leaves fewer, fuller reads, each still emitted in kReadChunkBytes events.
// Each reader reads into one buffer of this size for its whole life.
inline constexpr std::size_t kPipeReadBytes = 64 * 1024;

// The `exec-output` events of one run. Their members other than the bytes
// are the same for every read of a stream, so they are made once a run
// rather than once a read (a run may emit tens of thousands).
//
// A run whose page takes its output as text (`text`) sends it in the text
// form (shell::StreamForm::Text): its events then never end inside a
// character. The start of a character at the end of a read is held back
// and goes with the next read, or alone, replaced, when its stream ends.
// One emitter at a time per run (the caller's lock or thread).
class RunOutputEvents {
 public:
  explicit RunOutputEvents(const std::string& exec_id, bool text = false);
  void emit(const shell::AppHandle& app, Stream stream, std::string_view bytes);
  // The stream has ended: what it held back leaves.
  void end(const shell::AppHandle& app, Stream stream);
  // Tells the page that `bytes` of the stream's output were dropped here
  // (an `exec-output` event with `dropped` in place of the output), and
  // drops the start of a character held back: what follows does not
  // continue it. Returns the bytes so dropped, which were counted as sent.
  std::size_t dropped(const shell::AppHandle& app, Stream stream, std::size_t bytes);
  // What the run's streams have waiting for the page leaves at once.
  void expedite(const shell::AppHandle& app) const;

 private:
  void send(const shell::AppHandle& app, Stream stream, std::string_view bytes) const;
  std::string stdout_members_, stderr_members_;
  bool text_;
  std::string held_[2];  // per stream: the start of a character
};

// The length of the longest prefix of `bytes` that does not end inside a
// character: all of them, unless they end with the start of a well-formed
// UTF-8 sequence that more bytes could still complete.
std::size_t whole_characters_prefix(std::string_view bytes);
// Removes the run from ExecState, then emits its end. At most one of the
// three fields is set.
void emit_exec_exit(const shell::AppHandle& app, ExecState& state, const std::string& exec_id,
                    std::optional<int> code, std::optional<std::string> signal, std::optional<std::string> error);

}  // namespace pelko_lib::exec
