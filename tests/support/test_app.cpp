/*
 * Runs commands through the real dispatcher against a host with no window. The host's own thread
 * takes tasks from a queue in order; TestApp posts each command there while the caller waits on a
 * future. Emitted events are recorded or handed to a sink under the mutex that also guards the
 * queue, and one condition variable wakes both the loop and tests waiting for an event. Stream
 * output is then acknowledged with an `ack_output` command, outside that mutex.
 */
#include "support/test_app.h"

#include <future>

#include "biometric/user_verification.h"
#include "exec/exec_state.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "remote_desktop/remote_desktop_state.h"
#include "session_lifecycle/session_save_state.h"
#include "sessions/app_state.h"
#include "sync/sync_state.h"
#include "vault/vault_state.h"
#include "webhook/webhook_state.h"

namespace pelko_test {
using namespace pelko_lib;

// The thread is the last member declared, so the mutex, queue and stop flag exist before the loop
// first touches them.
TestHost::TestHost() : thread_([this] { loop(); }) {}

TestHost::~TestHost() {
  {
    // Set under the mutex so that the loop cannot miss it between checking its condition and going
    // to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TestHost::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
    // An empty queue here means a stop was asked for; tasks queued before the stop still run
    // first.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, because a task may emit events or post further work, which
    // takes this same mutex.
    lock.unlock();
    task();
    lock.lock();
  }
}

bool TestHost::run_on_main(std::function<void()> task) {
  // Run in place: a task that queued another and waited for it here would block the only thread
  // able to run it.
  if (on_main_thread()) {
    task();
    return true;
  }
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

bool TestHost::on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

Result<void> TestHost::deliver_event(const std::string* label, std::string_view name, std::string payload) {
  Json sessions = Json::array(), runs = Json::array(), desktops = Json::array();
  {
    std::lock_guard lock(mutex_);
    if (fail_events) return fail("event delivery failed");
    if (label && (*label != "main" || !window_exists)) return fail("window not found");
    const bool stream = name == "session-output" || name == "exec-output" || name == "rd-data";
    const bool sunk = stream_sink && stream;
    Json parsed = Json::parse(payload);
    // The sink runs with the mutex held, so it must not call `events()` or anything else here that
    // locks it.
    if (sunk) stream_sink(name, parsed);
    else events_.push_back({label ? *label : "", std::string(name), std::move(parsed)});
    cv_.notify_all();
    // Recording moved `parsed` away, so the payload is read from its new place; the reference
    // holds while the lock keeps `events_` from growing.
    const Json& p = sunk ? parsed : events_.back().payload;
    // Word of dropped output carries none to acknowledge.
    if (auto_ack && stream && !p.contains("dropped")) {
      // Text output says how many bytes it was made of; Base64 shows it.
      std::size_t bytes = 0;
      if (p.contains("text")) {
        bytes = p["bytes"].get<std::size_t>();
      } else {
        const std::string& data = p["data"].get_ref<const std::string&>();
        // Four Base64 characters carry three bytes, less the padding: "QUI=" gives 3 - 1 = 2,
        // "QQ==" gives 3 - 2 = 1.
        bytes = data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
      }
      if (name == "session-output") sessions.push_back({p["id"], bytes});
      else if (name == "rd-data") desktops.push_back({p["id"], bytes});
      else runs.push_back({p["execId"], bytes});
    }
  }
  // On the emitting thread, which holds the application alive meanwhile.
  if ((!sessions.empty() || !runs.empty() || !desktops.empty()) && acknowledge)
    acknowledge(std::move(sessions), std::move(runs), std::move(desktops));
  return {};
}

bool TestHost::has_window(std::string_view label) const { return window_exists && label == "main"; }
bool TestHost::request_exit(std::optional<int> code) {
  std::lock_guard lock(mutex_);
  exit_requests.push_back(code);
  cv_.notify_all();
  return true;
}
bool TestHost::request_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  close_requests.emplace_back(label);
  cv_.notify_all();
  return true;
}
void TestHost::exit_now(int code) { std::_Exit(code); }

std::vector<RecordedEvent> TestHost::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<RecordedEvent> TestHost::wait_event(const std::function<bool(const RecordedEvent&)>& pred,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  // Each wake searches the whole record from the start, so an event that came before the call
  // matches too. `pred` runs under the mutex.
  cv_.wait_for(lock, timeout, [&] {
    for (auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

TestApp::TestApp() : host(std::make_shared<TestHost>()) {
  auto core = std::make_shared<shell::AppCore>();
  core->states.manage(std::make_shared<sessions::AppState>());
  core->states.manage(std::make_shared<webhook::WebhookState>());
  core->states.manage(std::make_shared<exec::ExecState>());
  core->states.manage(std::make_shared<vault::VaultState>());
  core->states.manage(std::make_shared<sync::SyncState>());
  core->states.manage(std::make_shared<biometric::VerifierState>());
  core->states.manage(std::make_shared<session_lifecycle::SessionSaveState>());
  core->states.manage(std::make_shared<remote_desktop::RemoteDesktopState>());
  core->states.manage(std::make_shared<quick_tunnel::QuickTunnelState>());
  core->host = host;
  handle = shell::AppHandle(core);
  // The core owns the host, so a strong pointer in the host's callback would form a cycle and keep
  // both alive.
  std::weak_ptr<shell::AppCore> weak = core;
  host->acknowledge = [weak](Json sessions, Json runs, Json desktops) {
    auto core = weak.lock();
    if (!core) return;
    Json args = {{"sessions", std::move(sessions)}, {"runs", std::move(runs)}, {"desktops", std::move(desktops)}};
    (void)lib::dispatch(lib::CommandMessage{"ack_output", std::move(args), false, shell::AppHandle(core),
                                            [](Result<Json>) {}});
  };
}

TestApp::~TestApp() {
  // Tasks and the loop may still hold handles for a moment after they have
  // answered; the core must not be destroyed on one of its own threads.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handle.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::promise<void> barrier;
    // Tasks run in order and each is destroyed before the next starts, so once the barrier is
    // reached, handles captured by earlier tasks are gone.
    if (host->run_on_main([&] { barrier.set_value(); })) barrier.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TestApp::dispatch(const std::string& name, Json payload, lib::Resolver resolve) {
  std::promise<bool> known;
  auto fut = known.get_future();
  // Capturing by reference is sound because `fut.get()` below blocks until this task has set its
  // result.
  host->run_on_main([&, resolve] {
    known.set_value(lib::dispatch(lib::CommandMessage{name, std::move(payload), false, handle, resolve}));
  });
  return fut.get();
}

Result<Json> TestApp::call(const std::string& name, Json payload, std::chrono::milliseconds timeout) {
  // Shared with the resolver, which may still answer after this call has timed out and returned.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto fut = answer->get_future();
  if (!dispatch(name, std::move(payload), [answer](Result<Json> r) { answer->set_value(std::move(r)); }))
    return fail("Command " + name + " not found");
  if (fut.wait_for(timeout) != std::future_status::ready) return fail("test: no answer in time");
  return fut.get();
}

}  // namespace pelko_test
