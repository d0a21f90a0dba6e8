#include "exec/run_events.h"

namespace pelko_lib::exec {

void emit_exec_output(const shell::AppHandle& app, const std::string& exec_id, Stream stream,
                      std::string_view bytes) {
  // Members in key order, as the bridge writes every object.
  std::string members = "\"execId\":" + to_text(Json(exec_id));
  members += stream == Stream::Stdout ? ",\"stream\":\"stdout\"" : ",\"stream\":\"stderr\"";
  (void)app.emit_stream("exec-output", members, bytes);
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
  while (auto message = output.recv()) {
    if (message->kind == RunMessage::Kind::Output) {
      emit_exec_output(app, exec_id, message->stream, message->bytes);
      continue;
    }
    emit_exec_exit(app, app.state<ExecState>(), exec_id, message->code, std::move(message->signal),
                   std::nullopt);
    return;
  }
}

}  // namespace pelko_lib::exec
