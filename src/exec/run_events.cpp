#include "exec/run_events.h"

namespace pelko_lib::exec {

RunOutputEvents::RunOutputEvents(const std::string& exec_id) {
  // Members in key order, as the bridge writes every object.
  const std::string id = "\"execId\":" + to_text(Json(exec_id));
  stdout_members_ = id + ",\"stream\":\"stdout\"";
  stderr_members_ = id + ",\"stream\":\"stderr\"";
}

void RunOutputEvents::emit(const shell::AppHandle& app, Stream stream, std::string_view bytes) const {
  const std::string& members = stream == Stream::Stdout ? stdout_members_ : stderr_members_;
  for (std::size_t at = 0; at < bytes.size(); at += kReadChunkBytes)
    (void)app.emit_stream("exec-output", members, bytes.substr(at, kReadChunkBytes));
}

void RunOutputEvents::expedite(const shell::AppHandle& app) const {
  app.expedite_stream("exec-output", stdout_members_);
  app.expedite_stream("exec-output", stderr_members_);
}

std::string ReadBuffers::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void ReadBuffers::give(std::string buffer) {
  if (buffer.capacity() < kPipeReadBytes) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

void emit_exec_exit(const shell::AppHandle& app, ExecState& state, const std::string& exec_id,
                    std::optional<int> code, std::optional<std::string> signal, std::optional<std::string> error) {
  state.remove_run(exec_id);
  Json payload = {{"execId", exec_id},
                  {"code", code ? Json(*code) : Json()},
                  {"signal", signal ? Json(*signal) : Json()},
                  {"error", error ? Json(*error) : Json()}};
  (void)app.emit("exec-exit", payload);
  // Someone waits on the end. Output of the run still waiting for the next
  // batch leaves now, and the end, posted behind it, with it: a short run
  // would otherwise wait out the batch delay after it has ended.
  const RunOutputEvents events(exec_id);
  events.expedite(app);
}

void exec_event_pump(shell::AppHandle app, std::string exec_id, Receiver<RunMessage> output,
                     std::shared_ptr<ReadBuffers> buffers) {
  const RunOutputEvents events(exec_id);
  while (auto message = output.recv()) {
    if (message->kind == RunMessage::Kind::Output) {
      events.emit(app, message->stream, message->bytes);
      if (buffers) buffers->give(std::move(message->bytes));
      continue;
    }
    emit_exec_exit(app, app.state<ExecState>(), exec_id, message->code, std::move(message->signal),
                   std::nullopt);
    return;
  }
}

}  // namespace pelko_lib::exec
