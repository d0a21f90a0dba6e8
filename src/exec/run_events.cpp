#include "exec/run_events.h"

namespace pelko_lib::exec {

RunOutputEvents::RunOutputEvents(const std::string& exec_id) {
  // Members in key order, as the bridge writes every object.
  const std::string id = "\"execId\":" + to_text(Json(exec_id));
  stdout_members_ = id + ",\"stream\":\"stdout\"";
  stderr_members_ = id + ",\"stream\":\"stderr\"";
}

void RunOutputEvents::emit(const shell::AppHandle& app, Stream stream, std::string_view bytes) const {
  (void)app.emit_stream("exec-output", stream == Stream::Stdout ? stdout_members_ : stderr_members_, bytes);
}

void emit_exec_exit(const shell::AppHandle& app, ExecState& state, const std::string& exec_id,
                    std::optional<int> code, std::optional<std::string> signal, std::optional<std::string> error) {
  state.remove_run(exec_id);
  Json payload = {{"execId", exec_id},
                  {"code", code ? Json(*code) : Json()},
                  {"signal", signal ? Json(*signal) : Json()},
                  {"error", error ? Json(*error) : Json()}};
  (void)app.emit("exec-exit", payload);
}

void exec_event_pump(shell::AppHandle app, std::string exec_id, Receiver<RunMessage> output) {
  const RunOutputEvents events(exec_id);
  while (auto message = output.recv()) {
    if (message->kind == RunMessage::Kind::Output) {
      events.emit(app, message->stream, message->bytes);
      continue;
    }
    emit_exec_exit(app, app.state<ExecState>(), exec_id, message->code, std::move(message->signal),
                   std::nullopt);
    return;
  }
}

}  // namespace pelko_lib::exec
