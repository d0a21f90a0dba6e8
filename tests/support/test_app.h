#pragma once
// A running application without a window: a real main-loop thread, the
// state objects of the program, and a sink that records every event. Commands go
// through the real dispatcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/bridge.h"
#include "shell/app_handle.h"
#include "support/result_print.h"

namespace pelko_test {

using pelko_lib::Json;
using pelko_lib::Result;

struct RecordedEvent {
  std::string label;  // empty: broadcast
  std::string name;
  Json payload;
};

class TestHost : public pelko_lib::shell::Host {
 public:
  TestHost();
  ~TestHost() override;

  bool run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<void> deliver_event(const std::string* label, std::string_view name, std::string payload) override;
  bool has_window(std::string_view label) const override;
  bool request_exit(std::optional<int> code) override;
  bool request_close(std::string_view label) override;
  [[noreturn]] void exit_now(int code) override;

  std::vector<RecordedEvent> events();
  // Waits until an event satisfies `pred`; returns it, or nothing on timeout.
  std::optional<RecordedEvent> wait_event(const std::function<bool(const RecordedEvent&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<std::optional<int>> exit_requests;
  std::vector<std::string> close_requests;
  bool window_exists = true;
  bool fail_events = false;
  // Like the page, acknowledge every `session-output`, `exec-output` and `rd-data` as
  // soon as it arrives (through the `ack_output` command, on the emitting
  // thread); off: the streams' readers stop once their output is far enough
  // ahead.
  std::atomic<bool> auto_ack{true};
  std::function<void(Json sessions, Json runs, Json desktops)> acknowledge;  // set by TestApp
  // When set, `session-output`, `exec-output` and `rd-data` go here instead of being
  // recorded (floods far larger than memory should hold), on the emitting
  // thread; they are still acknowledged as above.
  std::function<void(std::string_view name, const Json& payload)> stream_sink;

 private:
  void loop();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<RecordedEvent> events_;
  bool stop_ = false;
  std::thread thread_;
};

class TestApp {
 public:
  TestApp();
  ~TestApp();
  pelko_lib::shell::AppHandle handle;
  std::shared_ptr<TestHost> host;

  // Calls a command as the page would, on the main-loop thread, and waits
  // for its answer.
  Result<Json> call(const std::string& name, Json payload = Json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Dispatches and returns at once; the answer arrives through `resolve`.
  bool dispatch(const std::string& name, Json payload, pelko_lib::lib::Resolver resolve);
};

}  // namespace pelko_test
