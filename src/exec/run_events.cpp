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

}  // namespace pelko_lib::exec
