/*
 * Carries AppHandle calls to the Host held in the shared core, and sets up the core's pools. The
 * JSON emitters turn their payload into text and meet emit_text in send_text, which checks the
 * name and the host before delivery; emit_stream makes the same checks on its own path. Without a
 * host, emitting returns a failure, the boolean calls return false and the input hints do nothing.
 * The host pointer is read without a lock, so it must be set before other threads use a handle.
 */
#include "shell/app_handle.h"

#include <thread>

#include "shell/process_end.h"
#include "shell/stream_batch.h"
#include "util/encoding.h"

namespace pelko_lib::shell {
using namespace std::chrono_literals;

// hardware_concurrency may report 0 when the count is unknown, so the larger of it and 2 is taken:
// 0 gives 2 workers, 8 gives 8.
AppCore::AppCore()
    : workers("pelko-worker", std::max(2u, std::thread::hardware_concurrency()), 30s),
      blocking("pelko-blocking", 512, 10s),
      serial("pelko-serial", 1, 30s),
      input("pelko-input", 1, 30s) {}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
// A null label addresses every webview. The payload is passed on unparsed, so the caller answers
// for its being valid JSON.
Result<void> send_text(const AppCore& core, const std::string* label, std::string_view name, std::string payload) {
  if (!is_valid_event_name(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (!core.host) return fail("the application is not running");
  return core.host->deliver_event(label, name, std::move(payload));
}
Result<void> send(const AppCore& core, const std::string* label, std::string_view name, const Json& payload) {
  return send_text(core, label, name, to_text(payload));
}
}  // namespace

Result<void> AppHandle::emit(std::string_view name, const Json& payload) const {
  return send(*core_, nullptr, name, payload);
}
Result<void> AppHandle::emit_to(const std::string& label, std::string_view name, const Json& payload) const {
  return send(*core_, &label, name, payload);
}
Result<void> AppHandle::emit_text(std::string_view name, std::string payload_json) const {
  return send_text(*core_, nullptr, name, std::move(payload_json));
}
Result<void> AppHandle::emit_stream(std::string_view name, std::string_view members_json,
                                    std::string_view bytes, bool urgent, StreamForm form) const {
  if (!is_valid_event_name(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (!core_->host) return fail("the application is not running");
  return core_->host->deliver_stream(name, members_json, bytes, urgent, form);
}

void AppHandle::expedite_stream(std::string_view name, std::string_view members_json) const {
  if (core_->host) core_->host->expedite_stream(name, members_json);
}

void Host::expedite_stream(std::string_view, std::string_view) {}

void AppHandle::note_user_input() const {
  if (core_->host) core_->host->note_user_input();
}

void Host::note_user_input() {}

// Fallback for a host that does not batch: one event per call, with urgency ignored. The braces
// are added here because members_json comes without them.
Result<void> Host::deliver_stream(std::string_view name, std::string_view members_json, std::string_view bytes,
                                  bool, StreamForm form) {
  std::string payload = "{";
  append_stream_payload(payload, members_json, bytes, form == StreamForm::Text);
  payload += '}';
  return deliver_event(nullptr, name, std::move(payload));
}

bool AppHandle::run_on_main(std::function<void()> task) const {
  return core_->host && core_->host->run_on_main(std::move(task));
}
bool AppHandle::on_main_thread() const { return core_->host && core_->host->on_main_thread(); }
bool AppHandle::has_window(std::string_view label) const { return core_->host && core_->host->has_window(label); }
// True means only that the request was queued; the run-event handler may still prevent the exit.
bool AppHandle::exit(std::optional<int> code) const { return core_->host && core_->host->request_exit(code); }
bool AppHandle::close_window(std::string_view label) const {
  return core_->host && core_->host->request_close(label);
}
void AppHandle::exit_now(int code) const {
  if (core_->host) core_->host->exit_now(code);
  // Reached only without a host, since the host's exit_now does not return.
  end_process(code);
}
bool AppHandle::toggle_window_visible(std::string_view label) const {
  return core_->host && core_->host->toggle_window_visible(label);
}

}  // namespace pelko_lib::shell
