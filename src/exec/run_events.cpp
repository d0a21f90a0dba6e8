#include "exec/run_events.h"

#include "util/encoding.h"

namespace pelko_lib::exec {
namespace {
bool is_plain_id(const std::string& id) {
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}
}  // namespace

void emit_exec_output(const shell::AppHandle& app, const std::string& exec_id, Stream stream,
                      std::string_view bytes) {
  // The hot path of every run: written directly, since neither the Base64
  // text nor an execId made by exec_run needs escaping. Members in key
  // order, as the bridge writes every object.
  if (!is_plain_id(exec_id)) {
    (void)app.emit("exec-output", Json{{"execId", exec_id},
                                       {"stream", stream == Stream::Stdout ? "stdout" : "stderr"},
                                       {"data", base64_encode(bytes)}});
    return;
  }
  std::string payload;
  payload.reserve((bytes.size() + 2) / 3 * 4 + exec_id.size() + 48);
  payload += "{\"data\":\"";
  payload += base64_encode(bytes);
  payload += "\",\"execId\":\"";
  payload += exec_id;
  payload += stream == Stream::Stdout ? "\",\"stream\":\"stdout\"}" : "\",\"stream\":\"stderr\"}";
  (void)app.emit_text("exec-output", std::move(payload));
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
