#pragma once
// The application handle: cheap to copy, usable from any thread. Through it
// code looks up the shared state objects by type, emits events to the page,
// posts work to the main thread or the pools, and asks the application to
// exit. The window shell (or a test) supplies the Host behind it.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/thread_pool.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::shell {

// How a stream's output travels to the page (see Host::deliver_stream).
enum class StreamForm { Bytes, Text };

// The exit code with which a restart asks the loop to end.
inline constexpr int kRestartExitCode = 2147483647;

// What the core needs of whoever runs the windows and the main loop.
class Host {
 public:
  virtual ~Host() = default;
  // Runs `task` on the main thread: at once when called there, else queued.
  // False when the loop is gone and nothing will run it.
  virtual bool run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Delivers an event whose payload is already JSON text. No label: every
  // webview. Fails when the target does not exist or cannot take it.
  virtual Result<void> deliver_event(const std::string* label, std::string_view name,
                                     std::string payload_json) = 0;
  // Delivers a stream's output to every webview: `name`'s event whose
  // payload holds the stream's own members (`members_json`: JSON object
  // members without braces, e.g. "\"id\":7") and the bytes as read. As
  // StreamForm::Bytes they travel in Base64 as `data`; as StreamForm::Text
  // (for a page that only wants their text) as the JSON string `text`, each
  // ill-formed sequence replaced by U+FFFD, beside their count `bytes`. A
  // text's bytes never end inside a character unless the stream ends there
  // (the emitter holds such a tail back). A shell may join a stream's
  // consecutive outputs. `urgent`: the answer to the user's input (an
  // echo), which a shell lets leave at once, ahead of other streams' output.
  virtual Result<void> deliver_stream(std::string_view name, std::string_view members_json,
                                      std::string_view bytes, bool urgent = false,
                                      StreamForm form = StreamForm::Bytes);
  // What the stream has waiting for the page leaves at once, ahead of other
  // streams' output (the user typed into it). A shell without batches has
  // nothing waiting.
  virtual void expedite_stream(std::string_view name, std::string_view members_json);
  // The user typed (into a session): for a while a shell may hand the page
  // bulk output in smaller pieces, so that keys and their echoes do not
  // wait behind large batches. A shell without batches ignores it.
  virtual void note_user_input();
  virtual bool has_window(std::string_view label) const = 0;
  // Queued requests; false when they cannot be delivered.
  virtual bool request_exit(std::optional<int> code) = 0;
  virtual bool request_close(std::string_view label) = 0;
  // The shell's clean-up before exit, then an immediate process exit.
  [[noreturn]] virtual void exit_now(int code) = 0;
  // Shows or hides a window; false when it does not exist.
  virtual bool toggle_window_visible(std::string_view label) { (void)label; return false; }
};

// Shared state objects by type. Filled before the first window exists and
// never changed afterwards, so lookups need no lock.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), value);
    if (!inserted) throw std::logic_error("state registered twice");
    order_.push_back(std::type_index(typeid(T)));
  }
  template <class T>
  T* try_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

struct AppCore {
  AppCore();
  StateRegistry states;
  // Short tasks; command tasks and blocking work go to the elastic pool so that
  // many connections waiting on a person never starve other commands.
  ThreadPool workers;
  ThreadPool blocking;
  // One thread: work that must keep its order (document reads and writes).
  ThreadPool serial;
  // One more: relay input, which must keep its order without waiting
  // behind documents (or documents behind it).
  ThreadPool input;
  std::shared_ptr<Host> host;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    T* found = core_->states.try_get<T>();
    if (!found) throw std::logic_error("state object not registered");
    return *found;
  }
  template <class T>
  T* try_state() const { return core_->states.try_get<T>(); }

  // Sends an event to every webview. Names may hold letters, digits and
  // "-", "/", ":", "_" only; anything else is refused and not sent.
  Result<void> emit(std::string_view name, const Json& payload) const;
  Result<void> emit_to(const std::string& label, std::string_view name, const Json& payload) const;
  // The same with a payload that the caller has already written as JSON
  // text, for hot paths whose payloads need no escaping (Base64, UUIDs).
  Result<void> emit_text(std::string_view name, std::string payload_json) const;
  // A stream's output (see Host::deliver_stream).
  Result<void> emit_stream(std::string_view name, std::string_view members_json, std::string_view bytes,
                           bool urgent = false, StreamForm form = StreamForm::Bytes) const;
  // See Host::expedite_stream.
  void expedite_stream(std::string_view name, std::string_view members_json) const;
  // See Host::note_user_input.
  void note_user_input() const;

  bool run_on_main(std::function<void()> task) const;
  bool on_main_thread() const;
  void spawn(std::function<void()> task) const { core_->workers.submit(std::move(task)); }
  void spawn_blocking(std::function<void()> task) const { core_->blocking.submit(std::move(task)); }
  void spawn_serial(std::function<void()> task) const { core_->serial.submit(std::move(task)); }
  void spawn_input(std::function<void()> task) const { core_->input.submit(std::move(task)); }
  bool has_window(std::string_view label) const;
  bool exit(std::optional<int> code) const;
  bool restart() const { return exit(kRestartExitCode); }
  bool close_window(std::string_view label) const;
  [[noreturn]] void exit_now(int code) const;
  bool toggle_window_visible(std::string_view label) const;

  AppCore& core() const { return *core_; }
  long use_count() const { return core_.use_count(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<AppCore> core_;
};

bool is_valid_event_name(std::string_view name);

// Events the shell itself raises while the loop runs; the application's
// run-event handler may prevent an exit or a close.
struct RunEvent {
  // PageReplaced: a window's page was reloaded or its web process died, so
  // nothing the old page started can be reached from the page any more.
  enum class Kind { Ready, ExitRequested, CloseRequested, Exit, PageReplaced };
  Kind kind;
  std::optional<int> code;  // ExitRequested
  std::string label;        // CloseRequested, PageReplaced
  bool prevented = false;
  void prevent() { prevented = true; }
};

}  // namespace pelko_lib::shell
