#pragma once
// A host for benchmarks: counts the decoded Base64 bytes of the `data`
// member of one output event and notices one end event, without parsing
// payloads, so the sink costs as little as the page's would.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "shell/app_handle.h"

namespace pelko_bench {

class CountingHost : public pelko_lib::shell::Host {
 public:
  CountingHost(std::string output_event, std::string end_event)
      : output_event_(std::move(output_event)), end_event_(std::move(end_event)) {}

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
      bytes += b64 / 4 * 3 - pad;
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

  // Waits for the end event; returns its payload text.
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    return end_payload_;
  }

  std::atomic<std::uint64_t> bytes{0};

 private:
  std::string output_event_, end_event_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string end_payload_;
};

}  // namespace pelko_bench
