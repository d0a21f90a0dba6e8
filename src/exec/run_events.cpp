#include "exec/run_events.h"

#include <algorithm>

#include "util/utf8.h"

namespace pelko_lib::exec {

std::size_t whole_characters_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t at = n - back;
    const auto b = static_cast<unsigned char>(bytes[at]);
    if (b < 0x80) return n;
    if (b < 0xC0) continue;  // a continuation byte: its lead is further back
    if (b < 0xC2 || b > 0xF4) return n;  // never starts a character
    // A lead: held back only while what follows it is a well-formed start
    // that ran out (a wrong byte after it is replaced now, as a streaming
    // decoder does).
    DecodedChar d = decode_utf8_at(bytes, at);
    return !d.valid && at + d.length == n ? at : n;
  }
  return n;
}

RunOutputEvents::RunOutputEvents(const std::string& exec_id, bool text) : text_(text) {
  // Members in key order, as the bridge writes every object.
  const std::string id = "\"execId\":" + to_text(Json(exec_id));
  stdout_members_ = id + ",\"stream\":\"stdout\"";
  stderr_members_ = id + ",\"stream\":\"stderr\"";
}

void RunOutputEvents::send(const shell::AppHandle& app, Stream stream, std::string_view bytes) const {
  const std::string& members = stream == Stream::Stdout ? stdout_members_ : stderr_members_;
  (void)app.emit_stream("exec-output", members, bytes, false,
                        text_ ? shell::StreamForm::Text : shell::StreamForm::Bytes);
}

void RunOutputEvents::emit(const shell::AppHandle& app, Stream stream, std::string_view bytes) {
  if (!text_) {
    for (std::size_t at = 0; at < bytes.size(); at += kReadChunkBytes)
      send(app, stream, bytes.substr(at, kReadChunkBytes));
    return;
  }
  std::string& held = held_[stream == Stream::Stdout ? 0 : 1];
  std::string joined;
  if (!held.empty()) {
    joined = std::move(held) + std::string(bytes);
    held.clear();
    bytes = joined;
  }
  // Each event ends where a character does; the last one's unfinished
  // character waits for more.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), at + kReadChunkBytes);
    std::size_t cut = at + whole_characters_prefix(bytes.substr(at, end - at));
    if (cut == at && end < bytes.size()) cut = end;  // cannot happen: a character is at most four bytes
    if (cut > at) send(app, stream, bytes.substr(at, cut - at));
    if (end == bytes.size() && cut < end) held.assign(bytes.substr(cut));
    at = end == bytes.size() ? end : cut;
  }
}

void RunOutputEvents::end(const shell::AppHandle& app, Stream stream) {
  std::string& held = held_[stream == Stream::Stdout ? 0 : 1];
  if (held.empty()) return;
  const std::string last = std::move(held);
  held.clear();
  send(app, stream, last);
}

std::size_t RunOutputEvents::dropped(const shell::AppHandle& app, Stream stream, std::size_t bytes) {
  std::string& held = held_[stream == Stream::Stdout ? 0 : 1];
  const std::size_t forgotten = held.size();
  held.clear();
  const std::string& members = stream == Stream::Stdout ? stdout_members_ : stderr_members_;
  (void)app.emit_text("exec-output", "{\"dropped\":" + std::to_string(bytes + forgotten) + "," + members + "}");
  return forgotten;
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
