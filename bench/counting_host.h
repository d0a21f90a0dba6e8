#pragma once
// A host for benchmarks: counts the decoded Base64 bytes of the `data`
// member of one output event and notices one end event, without parsing
// payloads, so the sink costs as little as the page's would. Once given the
// application (`acknowledge_to`), it acknowledges what it counted as the
// page's `ack_output` does for the stream's kind ("sessions", "runs" or
// "desktops"), straight to that stream's state (a benchmark's application
// holds only the states it needs): a stream's reader stops above its flow
// mark until the page has consumed its output, so a sink that never
// acknowledges stalls it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exec/exec_state.h"
#include "remote_desktop/remote_desktop_state.h"
#include "sessions/app_state.h"
#include "shell/app_handle.h"
#include "util/json.h"

namespace pelko_bench {

class CountingHost : public pelko_lib::shell::Host {
 public:
  CountingHost(std::string output_event, std::string end_event)
      : output_event_(std::move(output_event)), end_event_(std::move(end_event)) {}

  // `kind`: the `ack_output` member of the stream ("sessions", "runs",
  // "desktops"). Set before the stream starts. Acknowledgements go in
  // batches of `batch_bytes`, as the page's do; a batch must stay below
  // the stream's lowest high mark (a terminal's starts at 32 KiB), or the
  // reader would wait for a batch that waits for the reader.
  void acknowledge_to(pelko_lib::shell::AppHandle app, std::string kind, std::uint64_t batch_bytes) {
    app_.emplace(std::move(app));
    ack_kind_ = std::move(kind);
    batch_bytes_ = batch_bytes;
  }

  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool on_main_thread() const override { return true; }
  pelko_lib::Result<void> deliver_event(const std::string*, std::string_view name, std::string payload) override {
    if (name == output_event_) {
      auto start = payload.find("\"data\":\"");
      auto end = payload.find('"', start + 8);
      std::size_t b64 = end - start - 8;
      std::size_t pad = b64 >= 2 ? (payload[end - 1] == '=') + (payload[end - 2] == '=') : 0;
      const std::size_t n = b64 / 4 * 3 - pad;
      bytes += n;
      if (app_) consumed(payload, n);
    } else if (name == end_event_) {
      std::lock_guard lock(mutex_);
      end_payload_ = std::move(payload);
      ended_ = true;
      cv_.notify_all();
    }
    return {};
  }
  bool has_window(std::string_view) const override { return true; }
  bool request_exit(std::optional<int>) override { return true; }
  bool request_close(std::string_view) override { return true; }
  [[noreturn]] void exit_now(int code) override { std::_Exit(code); }

  // Forgets the last end and the count, for the next round.
  void reset() {
    std::lock_guard lock(mutex_);
    ended_ = false;
    bytes = 0;
  }

  // Waits for the end event; returns its payload text.
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    return end_payload_;
  }

  std::atomic<std::uint64_t> bytes{0};

 private:
  // The stream's id: the JSON value after `"execId":` or `"id":`.
  static pelko_lib::Json stream_id(std::string_view payload) {
    for (std::string_view key : {std::string_view("\"execId\":"), std::string_view("\"id\":")}) {
      auto at = payload.find(key);
      if (at == std::string_view::npos) continue;
      auto from = at + key.size();
      auto to = payload.find_first_of(",}", payload[from] == '"' ? payload.find('"', from + 1) : from);
      return pelko_lib::Json::parse(payload.substr(from, to - from));
    }
    return {};
  }

  void consumed(std::string_view payload, std::uint64_t n) {
    unacknowledged_ += n;
    if (unacknowledged_ < batch_bytes_) return;
    const pelko_lib::Json id = stream_id(payload);
    const std::uint64_t batch = std::exchange(unacknowledged_, 0);
    if (ack_kind_ == "runs")
      app_->state<pelko_lib::exec::ExecState>().acknowledge(id.get<std::string>(), batch);
    else if (ack_kind_ == "sessions")
      app_->state<pelko_lib::sessions::AppState>().sessions.acknowledge(id.get<std::uint32_t>(), batch);
    else
      app_->state<pelko_lib::remote_desktop::RemoteDesktopState>().acknowledge(id.get<std::uint32_t>(), batch);
  }

  std::optional<pelko_lib::shell::AppHandle> app_;
  std::string ack_kind_;
  std::uint64_t batch_bytes_ = 0;
  std::uint64_t unacknowledged_ = 0;  // the emitting thread's
  std::string output_event_, end_event_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string end_payload_;
};

}  // namespace pelko_bench
